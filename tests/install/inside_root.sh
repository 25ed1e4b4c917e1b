# The steps of tests/install/in_roots.sh inside one root, offline: npm finds
# everything in the tarballs of /pkg.
#   sh /inside.sh NAPI_VERSION SUITE
set -eu
napi_version=$1
suite=$2
for c in cc gcc g++ c++ clang make cmake; do
  if command -v "$c" >/dev/null; then echo "the root holds a compiler or build tool: $c" >&2; exit 1; fi
done
if ls /usr/lib/*/libgnutls* /lib/*/libgnutls* >/dev/null 2>&1; then echo "the root holds GnuTLS" >&2; exit 1; fi
echo "node $(node --version), Node-API $(node -p process.versions.napi), npm $(npm --version), glibc $(ldd --version | sed -n '1s/.* //p')"
node -e "if (Number(process.versions.napi) < $napi_version) { console.error('Node-API ' + process.versions.napi + ' is older than the add-on needs ($napi_version)'); process.exit(1); }"
mkdir -p /app && cd /app
echo '{"name":"app","version":"1.0.0","private":true}' >package.json
start=$(date +%s%N)
# --foreground-scripts: the output of any script that runs is seen here.
# The main package and the platform package of this machine, as the registry
# would give them (npm refuses a platform package named outright elsewhere).
npm install --offline --no-audit --no-fund --foreground-scripts --registry=http://127.0.0.1:9/ \
  /pkg/tolvane-link-[0-9]*.tgz /pkg/tolvane-link-linux-"$(node -p process.arch)"-gnu-*.tgz >/tmp/npm-install.log 2>&1 ||
  { cat /tmp/npm-install.log >&2; exit 1; }
end=$(date +%s%N)
cat /tmp/npm-install.log
ms=$(( (end - start) / 1000000 ))
[ ! -e node_modules/tolvane-link/build ] || { echo "the install made a build directory" >&2; exit 1; }
if grep -qiE 'install script|building|node-gyp' /tmp/npm-install.log; then echo "the install ran a script or a build" >&2; exit 1; fi
node -e "
  const link = require('tolvane-link');
  const keys = Object.keys(link).join(',');
  if (keys !== 'ConnectionStatus,WebTransportClient') throw new Error('unexpected exports: ' + keys);
  console.log('require(tolvane-link): ' + keys);
  const { connect } = require('tolvane-link/link');
  if (typeof connect !== 'function') throw new Error('tolvane-link/link has no connect');
  console.log('require(tolvane-link/link): ok');
"
node --input-type=module -e "
  import { WebTransportClient } from 'tolvane-link';
  import { connect } from 'tolvane-link/link';
  if (typeof WebTransportClient !== 'function' || typeof connect !== 'function') throw new Error('no named ESM export');
  console.log('import: ok');
"
version=$(timeout 10 npx --offline tolvane-relay --version)
echo "npx tolvane-relay --version: $version"
(cd node_modules/tolvane-link && timeout 60 npm run demo -- --count 3)
# npm test in the installed package checks the installation; it installs and
# compiles nothing (apt-get here, offline, would fail).
(cd node_modules/tolvane-link && timeout 60 npm test) >/tmp/npm-test.log 2>&1 || { cat /tmp/npm-test.log >&2; echo "npm test failed in the installed package" >&2; exit 1; }
grep -q 'an installed package: checking the installation' /tmp/npm-test.log || { cat /tmp/npm-test.log >&2; exit 1; }
if grep -qE 'Installing Debian packages|apt-get' /tmp/npm-test.log; then echo "npm test tried to install packages" >&2; exit 1; fi
echo "npm test in the installed package: $(grep -E '^(require|import|relay):' /tmp/npm-test.log | tr '\n' ';')"
# What this system's loader resolves for each binary: glibc and the vdso only.
for f in node_modules/@tolvane/link-*/*.node node_modules/@tolvane/link-*/tolvane-relay; do
  libs=$(ldd "$f" | awk '{ print $1 }' | tr '\n' ' ')
  echo "table: $suite ldd $(basename "$f"): $libs"
  case "$libs" in *libc.so.6*) ;; *) echo "ldd $(basename "$f") shows no glibc: $libs" >&2; exit 1 ;; esac
  for lib in $libs; do
    case "$lib" in
      linux-vdso.so.1 | libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | /lib64/ld-linux-x86-64.so.2 | /lib/ld-linux-aarch64.so.1) ;;
      *) echo "$(basename "$f") needs $lib, not glibc" >&2; exit 1 ;;
    esac
  done
done
# The README's programs, with this Node.js and the package as installed.
node /readme_examples.js node_modules/tolvane-link/README.md /app
size=$(du -sk node_modules | cut -f1)
echo "table: $suite install ${ms}ms compiled:nothing size:${size}KiB node:$(node --version) glibc:$(ldd --version | sed -n '1s/.* //p')"
