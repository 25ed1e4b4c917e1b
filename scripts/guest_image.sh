#!/usr/bin/env bash
# Builds the small Linux guest that examples/v86.mjs and the v86 end-to-end
# test boot: Debian 12's 32-bit kernel and busybox, fetched as i386 packages
# with `apt-get download` and unpacked with `dpkg-deb -x` (never installed),
# and an initramfs made here whose init loads the NIC drivers, asks for an
# address by DHCP and leaves a shell on the serial console.
#
#   scripts/guest_image.sh   prints the directory holding `vmlinuz`,
#                            `initramfs.cpio.gz` and `versions`
#
# v86's CPU is 32-bit only. It reports PAE but no NX, and the guest has far
# less than 4 GiB, so PAE would bring nothing (and 686-pae boots no faster
# there): the kernel is the 686 flavour, which any i686 runs. Debian 13 has
# no i386 kernel any more, so the packages come from bookworm, through the
# archive the machine's own apt configuration names
# (scripts/debian_archive.sh). apt runs with a private sources list, lists,
# cache and an empty package status, so the machine's apt state is left
# untouched. The result is cached in $TOLVANE_CACHE_DIR/guest (default
# ~/.cache/tolvane-link/guest), keyed by this script's contents; a cached
# image needs no network.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${TOLVANE_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/tolvane-link}/guest
key=$(sha256sum "$here/guest_image.sh" | cut -c1-16)
out=$cache/image-$key

log() { echo "guest_image: $*" >&2; }

if [ -f "$out/.complete" ]; then
  echo "$out"
  exit 0
fi

# Worktrees and test runs on one machine share the cache: one builds, the
# others wait for it and take its result.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock -w 900 9 || { log "another build of the guest image holds $cache/.lock"; exit 1; }
if [ -f "$out/.complete" ]; then
  echo "$out"
  exit 0
fi

missing=()
for tool in apt-get apt-cache dpkg-deb cpio gzip flock; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || missing+=("$keyring (debian-archive-keyring)")
if [ ${#missing[@]} -gt 0 ]; then
  log "cannot build the guest image without: ${missing[*]}"
  exit 1
fi

suite=bookworm
archive=$(bash "$here/debian_archive.sh")
apt_dir=$cache/apt
debs=$cache/debs
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" "$debs"
printf 'deb [arch=i386 signed-by=%s] %s %s main\n' "$keyring" "$archive" "$suite" >"$apt_dir/sources.list"
: >"$apt_dir/status"
apt_opts=(-q
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=$apt_dir/parts"
  -o "Dir::Etc::preferencesparts=$apt_dir/parts" -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache" -o "Dir::State::status=$apt_dir/status"
  -o APT::Architecture=i386 -o "APT::Architectures::=i386" -o APT::Sandbox::User=root)

log "reading Debian's i386 package index ($suite)"
apt-get "${apt_opts[@]}" update >&2

# The metapackage names the current kernel ABI; the image is that package.
kernel_pkg=$(apt-cache "${apt_opts[@]}" depends linux-image-686 |
  awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9].*-686$/ { print $2; exit }')
[ -n "$kernel_pkg" ] || { log "linux-image-686 names no kernel package"; exit 1; }

# The cached package file of this version, if any.
cached_deb() {
  local f
  for f in "$debs/${1}_"*"_i386.deb"; do
    [ -f "$f" ] && [ "$(dpkg-deb -f "$f" Version)" = "$2" ] && { echo "$f"; return 0; }
  done
  return 0
}

fetch_deb() {
  local pkg=$1 version file
  version=$(apt-cache "${apt_opts[@]}" show --no-all-versions "$pkg" | awk '$1 == "Version:" { print $2; exit }')
  [ -n "$version" ] || { log "the index has no $pkg"; exit 1; }
  file=$(cached_deb "$pkg" "$version")
  if [ -z "$file" ]; then
    log "downloading $pkg $version"
    # apt's own download checks the file against the signed index.
    (cd "$debs" && apt-get "${apt_opts[@]}" download "$pkg=$version" >&2)
    file=$(cached_deb "$pkg" "$version")
    # Earlier versions are of no further use.
    local f
    for f in "$debs/${pkg}_"*"_i386.deb"; do
      if [ -n "$file" ] && [ "$f" != "$file" ]; then rm -f "$f"; fi
    done
  fi
  [ -n "$file" ] || { log "no package file for $pkg $version"; exit 1; }
  echo "$file"
}

kernel_deb=$(fetch_deb "$kernel_pkg")
busybox_deb=$(fetch_deb busybox-static)

work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$kernel_deb" "$work/kernel"
dpkg-deb -x "$busybox_deb" "$work/busybox"

kver=${kernel_pkg#linux-image-}
moddir=$work/kernel/lib/modules/$kver
[ -f "$work/kernel/boot/vmlinuz-$kver" ] || { log "$kernel_pkg has no boot/vmlinuz-$kver"; exit 1; }

# The drivers for v86's two NICs (NE2000 on PCI, virtio-net). There is no
# depmod output in the package, so dependencies come from each module's own
# modinfo section; they are loaded before the modules that need them.
declare -A module_path=()
while IFS= read -r -d '' f; do
  name=$(basename "$f" .ko)
  module_path[${name//-/_}]=$f
done < <(find "$moddir/kernel" -name '*.ko' -print0)

load_order=()
declare -A placed=()
place_module() {
  local name=${1//-/_} dep deps
  [ -n "${placed[$name]:-}" ] && return 0
  [ -n "${module_path[$name]:-}" ] || { log "kernel $kver has no module $1"; exit 1; }
  placed[$name]=1
  deps=$(tr '\0' '\n' <"${module_path[$name]}" | sed -n 's/^depends=//p' | head -n 1)
  for dep in ${deps//,/ }; do place_module "$dep"; done
  load_order+=("$name")
}
for m in ne2k-pci virtio_pci virtio_net; do place_module "$m"; done

root=$work/root
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,tmp,etc,lib/modules,root}
cp "$work/busybox/bin/busybox" "$root/bin/busybox"
for name in "${load_order[@]}"; do
  cp "${module_path[$name]}" "$root/lib/modules/$name.ko"
  echo "$name" >>"$root/etc/modules"
done

cat >"$root/init" <<'EOF'
#!/bin/busybox sh
# The guest's whole start-up: drivers, an address by DHCP, then a shell on
# the serial console. The lines starting "tolvane-guest:" are what a host
# watching the console waits for.
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
hostname guest
# A driver whose device is absent refuses to load; that is expected.
while read -r m; do insmod "/lib/modules/$m.ko" 2>/dev/null; done </etc/modules
ip link set lo up
iface=$(ls /sys/class/net | grep -v '^lo$' | head -n 1)
if [ -z "$iface" ]; then
  echo "tolvane-guest: no network interface"
else
  ip link set "$iface" up
  echo "tolvane-guest: $iface $(cat "/sys/class/net/$iface/address"), asking for an address"
  if udhcpc -i "$iface" -f -q -n -t 30 -T 1 -A 1 -s /etc/udhcpc.script >/dev/null 2>&1; then
    echo "tolvane-guest: address $(cat /tmp/address)"
  else
    echo "tolvane-guest: no DHCP answer"
  fi
fi
echo "tolvane-guest: ready"
while :; do setsid cttyhack sh -l; done
EOF
chmod 755 "$root/init"

cat >"$root/etc/udhcpc.script" <<'EOF'
#!/bin/sh
# udhcpc's hook: applies what the DHCP server handed out.
case "$1" in
  deconfig) ip addr flush dev "$interface"; ip link set "$interface" up ;;
  bound|renew)
    ip addr flush dev "$interface"
    ip addr add "$ip/${mask:-24}" dev "$interface"
    [ -n "$mtu" ] && ip link set "$interface" mtu "$mtu"
    for r in $router; do ip route add default via "$r" dev "$interface"; break; done
    : >/etc/resolv.conf
    for d in $dns; do echo "nameserver $d" >>/etc/resolv.conf; done
    echo "$ip" >/tmp/address ;;
esac
exit 0
EOF
chmod 755 "$root/etc/udhcpc.script"
echo 'PS1="guest# "' >"$root/etc/profile"
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"

mkdir -p "$work/out"
cp "$work/kernel/boot/vmlinuz-$kver" "$work/out/vmlinuz"
(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) | gzip -6 -n >"$work/out/initramfs.cpio.gz"
{
  echo "kernel $kernel_pkg $(dpkg-deb -f "$kernel_deb" Version)"
  echo "busybox-static $(dpkg-deb -f "$busybox_deb" Version)"
  echo "modules ${load_order[*]}"
} >"$work/out/versions"
touch "$work/out/.complete"

rm -rf "$out"
mv "$work/out" "$out"
# Images of other versions of this script (other worktrees may still use
# them) go once they have been left a month.
find "$cache" -maxdepth 1 -name 'image-*' ! -name "image-$key" -mtime +30 -exec rm -rf {} +
log "built $(head -n 1 "$out/versions") in $out"
echo "$out"
