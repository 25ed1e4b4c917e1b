#!/usr/bin/env bash
# Both links over one impaired layer-2 path: this WebTransport link and the
# WebSocket link of bench/ws_link, side by side in one run. Prints a table;
# asserts nothing. Run as root; not part of CI.
#
#   bash bench/impaired/run.sh [--quick] [--losses "0 1 3"] [--delays "20 50"]
#                              [--ccs "bbr cubic reno"] [--flows "1 4"] [--no-bidir]
#                              [--links "wt ev ws"] [--seconds S] [--iperf-seconds S]
#                              [--rtt-rate R] [--deliver-rate R] [--jsonl FILE]
#                              [--baseline DIR] [--probes "rtt deliver guest"]
#                              [--relay-args "--repair-deadline-ms 200"]
#                              [--client-options '{"repairDeadlineMs":200}']
#
# The matrix: per added round trip (--delays) x loss each way (--losses) x
# congestion control (--ccs: set in every namespace, so for the guests' TCP
# and the WebSocket link's own TCP alike) x link. Links: wt (this link,
# polled through the specified module), ev (this link through the link
# API's events, tolvane-link/link), ws (the WebSocket link of bench/ws_link).
# --relay-args adds options to this link's relays, --client-options (JSON)
# to the ev link's connect(), to compare a run with and without an option.
#
# --baseline DIR adds the link `base`: this link again, from the build in DIR
# (its tolvane-relay and tolvane_link.node), measured in the same run, so a
# change is compared before and after beside the WebSocket link (and
# `base-ev`, its link API, when DIR is a tree's build/ directory).
#
# The path: namespace R (the relays) and namespace C (the clients) each have
# a TAP device held by a vde_switch; wirefilter joins the two switches and
# adds delay (half the round trip each way, +-5 % jitter, in order), and an
# nftables ingress rule on each side drops `numgen random mod 100 < N` of
# what arrives, so N % is lost in each direction. TSO/GSO/GRO and UDP GSO are
# off on the path devices, so a loss rule drops single frames, never whole
# 64 KB bursts. Per delay, per loss, per link:
#
#   rtt      64-byte frames, 400/s, each numbered and timed, to an echoing
#            relay (two crossings of the path); p50/p99/p99.9 of those back,
#            and the share not back within 3 s
#   deliver  1514-byte frames, 2,000/s, from one client through the relay's
#            switch to a second client (two crossings); delivered/s and loss
#   guest    two more namespaces A and B (the guests) whose TAP devices
#            are bridged onto the link by tap_bridge.js (the way an emulator
#            carries its guest's frames): an idle ping A -> B (--ping-count
#            at 10/s: lost %, p50/p99); iperf3 TCP goodput A -> B for each
#            --flows count (-P), with, during the 1-flow run, a ping every
#            50 ms (latency under load) and numbered UDP datagrams A -> B
#            (200/s: lost, reordered, duplicated as B sees them), and B's
#            and A's kernel counters (segments B queued out of order,
#            reordering A detected, A's retransmissions); then both
#            directions at once (iperf3 --bidir, 1 flow) unless --no-bidir.
#
# Every probe is bounded (connect time-outs, per-frame time-outs, watchdogs,
# `timeout` around each process), so a dead path shows as errors in the
# table, not as a hang. Each cell (delay x loss x cc x link) takes about
# 2 x rtt/deliver seconds + 10 s of idle ping + (--iperf-seconds + 4 s) per
# flow count and for --bidir: with the defaults (5 s probes, 8 s iperf3,
# flows 1 and 4, bidir) about 65 s, so the full matrix (2 x 3 x 3 cells x 3
# links) takes about an hour (80 minutes with --baseline); --quick (20 ms,
# 0 % and 1 %, bbr and cubic, 1 flow, shorter probes) about 6. Interrupting it (Ctrl-C) or any failure
# still removes its namespaces and ends its processes.
#
# Needs: nft (nftables), vde_switch and wirefilter (vde2), iperf3, ethtool,
# ping (iputils-ping), python3 (to open the TAP devices: Node.js has no
# ioctl) and a built tree (build/tolvane-relay, build/tolvane_link.node,
# build/tolvane_link_events.node). On Debian:
#   apt-get install nftables vde2 iperf3 ethtool iputils-ping
# The kernel needs no netem: delay comes from wirefilter in user space.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE="$ROOT/bench/impaired"
RELAY_BIN=${TOLVANE_RELAY_BIN:-$ROOT/build/tolvane-relay}

LOSSES="0 1 3"
DELAYS="20 50"
LINKS="wt ev ws"
CCS="bbr cubic reno"
FLOWS="1 4"
BIDIR=1
PING_COUNT=100
RELAY_ARGS=""
CLIENT_OPTIONS=""
SECONDS_PER_PROBE=5
IPERF_SECONDS=8
RTT_RATE=400
DELIVER_RATE=2000
JSONL=""
BASELINE=""
PROBES="rtt deliver guest"
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) LOSSES="0 1"; DELAYS="20"; CCS="bbr cubic"; FLOWS="1"; SECONDS_PER_PROBE=2; IPERF_SECONDS=4
      PING_COUNT=50 ;;
    --ccs) CCS=$2; shift ;;
    --flows) FLOWS=$2; shift ;;
    --no-bidir) BIDIR=0 ;;
    --ping-count) PING_COUNT=$2; shift ;;
    --relay-args) RELAY_ARGS=$2; shift ;;
    --client-options) CLIENT_OPTIONS=$2; shift ;;
    --losses) LOSSES=$2; shift ;;
    --delays) DELAYS=$2; shift ;;
    --links) LINKS=$2; shift ;;
    --seconds) SECONDS_PER_PROBE=$2; shift ;;
    --iperf-seconds) IPERF_SECONDS=$2; shift ;;
    --rtt-rate) RTT_RATE=$2; shift ;;
    --deliver-rate) DELIVER_RATE=$2; shift ;;
    --jsonl) JSONL=$2; shift ;;
    --baseline) BASELINE=$(cd "$2" && pwd); shift ;;
    --probes) PROBES=$2; shift ;;
    *) echo "unknown option $1" >&2; exit 64 ;;
  esac
  shift
done

# How long one guest session (its two bridges) may live: the idle ping,
# each iperf3 run with its start and end, and a margin.
set -- $FLOWS
GUEST_SECONDS=$((PING_COUNT / 10 + 20 + (IPERF_SECONDS + 8) * ($# + BIDIR) + 30))
set --

[ "$(id -u)" = 0 ] || { echo "run as root (network namespaces, TAP devices, nftables)" >&2; exit 1; }
for tool in nft vde_switch wirefilter iperf3 ethtool ping python3 node timeout; do
  command -v "$tool" >/dev/null ||
    { echo "missing $tool: apt-get install nftables vde2 iperf3 ethtool iputils-ping" >&2; exit 1; }
done
for cc in $CCS; do
  grep -qw "$cc" /proc/sys/net/ipv4/tcp_available_congestion_control || modprobe "tcp_$cc" 2>/dev/null ||
    { echo "congestion control $cc is not available in this kernel (modprobe tcp_$cc)" >&2; exit 1; }
done
# A namespace may set only the congestion controls the host allows: the
# ones asked for are allowed for the run, and the host's list comes back at
# the end.
ALLOWED_BEFORE=$(cat /proc/sys/net/ipv4/tcp_allowed_congestion_control)
ALLOWED=$ALLOWED_BEFORE
for cc in $CCS; do grep -qw "$cc" <<<"$ALLOWED" || ALLOWED="$ALLOWED $cc"; done
case "$FLOWS" in *[!0-9\ ]*) echo "--flows takes counts: \"1 4\"" >&2; exit 64 ;; esac
if [ -n "$CLIENT_OPTIONS" ]; then
  node -e 'JSON.parse(process.argv[1])' "$CLIENT_OPTIONS" 2>/dev/null ||
    { echo "--client-options must be a JSON object: $CLIENT_OPTIONS" >&2; exit 64; }
  export TOLVANE_CLIENT_OPTIONS=$CLIENT_OPTIONS
fi
[ -x "$RELAY_BIN" ] || { echo "missing $RELAY_BIN: build the tree first" >&2; exit 1; }
if [ -n "$BASELINE" ]; then
  [ -x "$BASELINE/tolvane-relay" ] && [ -f "$BASELINE/tolvane_link.node" ] ||
    { echo "--baseline $BASELINE: needs tolvane-relay and tolvane_link.node" >&2; exit 1; }
  export TOLVANE_BASELINE_ADDON=$BASELINE/tolvane_link.node
  case " $LINKS " in *" base "*) ;; *) LINKS="base $LINKS" ;; esac
  # A tree's build/: its link API can run too.
  if [ -f "$BASELINE/../link.js" ] && [ -f "$BASELINE/tolvane_link_events.node" ]; then
    export TOLVANE_BASELINE_ROOT=$(cd "$BASELINE/.." && pwd)
    case " $LINKS " in *" base-ev "*) ;; *) LINKS="base-ev $LINKS" ;; esac
  fi
fi

P=tli$$
NS_R=$P-r NS_C=$P-c NS_A=$P-a NS_B=$P-b
WORK=$(mktemp -d /tmp/tolvane-impaired.XXXXXX)
RESULTS=${JSONL:-$WORK/results.jsonl}
: >"$RESULTS"
PIDS=()

cleanup() {
  set +e
  trap - EXIT INT TERM
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  sleep 0.3
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null; done
  for f in "$WORK"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  # Whatever still runs inside the namespaces (a probe a time-out has not
  # reached yet) ends with them.
  for ns in $NS_R $NS_C $NS_A $NS_B; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$WORK"
  [ "$ALLOWED" = "$ALLOWED_BEFORE" ] || sysctl -qw net.ipv4.tcp_allowed_congestion_control="$ALLOWED_BEFORE"
}
trap cleanup EXIT
[ "$ALLOWED" = "$ALLOWED_BEFORE" ] || sysctl -qw net.ipv4.tcp_allowed_congestion_control="$ALLOWED"
trap 'exit 130' INT
trap 'exit 143' TERM

log() { echo "[impaired] $*" >&2; }

# Waits up to $3 seconds for a line matching $2 in file $1.
wait_for_line() {
  local file=$1 pattern=$2 limit=$3 i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

offloads_off() {
  ip netns exec "$1" ethtool -K "$2" tso off gso off gro off tx-udp-segmentation off 2>/dev/null ||
    ip netns exec "$1" ethtool -K "$2" tso off gso off gro off
}

setup_path() {
  for ns in $NS_R $NS_C $NS_A $NS_B; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip netns exec $NS_R vde_switch -t imp0 -s "$WORK/r.sw" -d -p "$WORK/switch-r.pid"
  ip netns exec $NS_C vde_switch -t imp0 -s "$WORK/c.sw" -d -p "$WORK/switch-c.pid"
  for ns in $NS_R $NS_C; do
    ip -n "$ns" link set imp0 up
    offloads_off "$ns" imp0
  done
  ip -n $NS_R addr add 10.77.0.1/24 dev imp0
  ip -n $NS_C addr add 10.77.0.2/24 dev imp0
}

set_delay() {
  local rtt=$1 one_way jitter
  [ -f "$WORK/wirefilter.pid" ] && kill "$(cat "$WORK/wirefilter.pid")" 2>/dev/null && sleep 0.2
  one_way=$((rtt / 2))
  jitter=$(((rtt + 19) / 20))
  wirefilter -v "$WORK/r.sw:$WORK/c.sw" -d "$one_way+$jitter" --daemon --pidfile "$WORK/wirefilter.pid"
  sleep 0.3
}

set_loss() {
  local pct=$1 ns
  for ns in $NS_R $NS_C; do
    ip netns exec "$ns" nft flush ruleset
    [ "$pct" = 0 ] && continue
    ip netns exec "$ns" nft -f - <<EOF
table netdev impaired {
  chain ingress {
    type filter hook ingress device "imp0" priority 0;
    numgen random mod 100 < $pct counter drop
  }
}
EOF
  done
}

# Starts the four relays in R: WebTransport echo and switch, WebSocket echo
# and switch.
start_relays() {
  local name args
  local specs=("wt-echo 4433 $RELAY_BIN --echo" "wt-switch 4434 $RELAY_BIN") names="wt-echo wt-switch" bin
  [ -n "$BASELINE" ] && specs+=("base-echo 4435 $BASELINE/tolvane-relay --echo" "base-switch 4436 $BASELINE/tolvane-relay") &&
    names="$names base-echo base-switch"
  for spec in "${specs[@]}"; do
    read -r name port bin args <<<"$spec"
    # Debug records name every frame a backed-up receiver loses (relay_drops).
    # shellcheck disable=SC2086
    ip netns exec $NS_R env TOLVANE_LOG=tolvane::relay=debug "$bin" --listen 10.77.0.1:$port $args $RELAY_ARGS \
      >"$WORK/$name.out" 2>"$WORK/$name.err" &
    PIDS+=($!)
  done
  for spec in "ws-echo 8080 --echo" "ws-switch 8081"; do
    read -r name port args <<<"$spec"
    ip netns exec $NS_R node "$ROOT/bench/ws_link/relay.js" --listen 10.77.0.1:$port $args \
      >"$WORK/$name.out" 2>"$WORK/$name.err" &
    PIDS+=($!)
  done
  for name in $names ws-echo ws-switch; do
    wait_for_line "$WORK/$name.out" '^listening ' 10 || { log "$name did not start"; cat "$WORK/$name.err" >&2; exit 1; }
  done
}

hash_of() { sed -n 's/^cert-sha256 //p' "$WORK/$1.out"; }

url_of() { # link role
  local link=$1
  case "$link" in ev) link=wt ;; base-ev) link=base ;; esac
  case "$link-$2" in
    wt-echo) echo "https://10.77.0.1:4433/ --hash $(hash_of wt-echo)" ;;
    wt-switch) echo "https://10.77.0.1:4434/ --hash $(hash_of wt-switch)" ;;
    base-echo) echo "https://10.77.0.1:4435/ --hash $(hash_of base-echo)" ;;
    base-switch) echo "https://10.77.0.1:4436/ --hash $(hash_of base-switch)" ;;
    ws-echo) echo "ws://10.77.0.1:8080/" ;;
    ws-switch) echo "ws://10.77.0.1:8081/" ;;
  esac
}

record() { # delay loss link probe json
  local json=$5
  [[ "$json" == \{*\} ]] || json="{\"error\":\"no result\"}"
  echo "{\"delay\":$1,\"loss\":$2,\"cc\":\"$CC\",\"link\":\"$3\",\"probe\":\"$4\",\"r\":$json}" >>"$RESULTS"
}

run_probe() { # delay loss link mode role rate
  local out limit=$((SECONDS_PER_PROBE + 45))
  # shellcheck disable=SC2046
  out=$(ip netns exec $NS_C timeout -k 3 $limit node "$HERE/probe.js" "$4" --link "$3" --url $(url_of "$3" "$5") \
    --seconds "$SECONDS_PER_PROBE" --rate "$6" 2>>"$WORK/probe.err" | tail -n 1) || true
  record "$1" "$2" "$3" "$4" "$out"
}

# The congestion control of every namespace: the guests' TCP (A, B) and
# the WebSocket link's own TCP (C, R) alike.
set_cc() { # cc
  local ns
  CC=$1
  for ns in $NS_R $NS_C $NS_A $NS_B; do
    ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control="$CC"
  done
}

start_bridge() { # link host-ns address name
  # Made before the background start: its redirection may run after the
  # wait begins, and must not find the last case's `ready`.
  rm -f "$WORK/$4.out"
  : >"$WORK/$4.out"
  # shellcheck disable=SC2046
  ip netns exec "$2" timeout -k 3 $((GUEST_SECONDS + 10)) python3 "$HERE/tap_open.py" tap0 "$3" -- \
    ip netns exec $NS_C node "$HERE/tap_bridge.js" --link "$1" --url $(url_of "$1" switch) \
    --lifetime "$GUEST_SECONDS" >"$WORK/$4.out" 2>"$WORK/$4.err" &
  PIDS+=($!)
  BRIDGE_PID=$!
}

# Frames the relay's switch has dropped so far for backed-up receivers: one
# record per frame ("frame of N bytes dropped"), or one per batch ("K oldest
# waiting frames dropped").
relay_drops() { # link
  local link=$1
  case "$link" in ws) echo 0; return ;; ev) link=wt ;; base-ev) link=base ;; esac
  awk '/link backed up, frame of/ { n++ } /link backed up, [0-9]+ oldest/ { for (i = 1; i < NF; i++) if ($i == "up,") n += $(i + 1) }
       END { print n + 0 }' "$WORK/$link-switch.err"
}

# The kernel counters of a namespace (/proc/net/netstat and snmp) as one
# JSON object of name: value.
counters() { # ns
  ip netns exec "$1" cat /proc/net/netstat /proc/net/snmp | node -e '
    const lines = require("fs").readFileSync(0, "utf8").trim().split("\n"), out = {};
    for (let i = 0; i + 1 < lines.length; i += 2) {
      const names = lines[i].split(/\s+/), values = lines[i + 1].split(/\s+/), group = names[0].replace(":", "");
      for (let k = 1; k < names.length; k++) out[group + "." + names[k]] = Number(values[k]);
    }
    console.log(JSON.stringify(out));'
}

# Counter changes between two counters() snapshots: the few that tell what
# the guests' TCP went through.
counter_delta() { # before-file after-file side
  node -e '
    const [b, a] = [process.argv[1], process.argv[2]].map((f) => JSON.parse(require("fs").readFileSync(f, "utf8")));
    const d = (k) => (a[k] ?? 0) - (b[k] ?? 0);
    const side = process.argv[3];
    const out = side === "rx"
      ? { ofoQueued: d("TcpExt.TCPOFOQueue"), inSegs: d("Tcp.InSegs"), dsackSent: d("TcpExt.TCPDSACKOldSent") + d("TcpExt.TCPDSACKOfoSent") }
      : { retransSegs: d("Tcp.RetransSegs"), outSegs: d("Tcp.OutSegs"),
          reorderSeen: d("TcpExt.TCPSACKReorder") + d("TcpExt.TCPTSReorder") + d("TcpExt.TCPRenoReorder"),
          lossRecoveries: d("TcpExt.TCPSackRecovery") + d("TcpExt.TCPRenoRecovery"), dsackRecv: d("TcpExt.TCPDSACKRecv") };
    console.log(JSON.stringify(out));' "$1" "$2" "$3"
}

# ping A -> B: `count` echoes `interval` s apart, each waited for 3 s at
# most; the share lost and p50/p99 of the round trips.
ping_stats() { # count interval
  ip netns exec $NS_A timeout -k 3 $(($1 / 5 + 20)) ping -n -c "$1" -i "$2" -W 3 -s 56 10.78.0.2 2>/dev/null |
    node -e '
      const text = require("fs").readFileSync(0, "utf8"), count = Number(process.argv[1]);
      const times = [...text.matchAll(/time=([0-9.]+) ms/g)].map((m) => Number(m[1])).sort((a, b) => a - b);
      const p = (q) => (times.length ? times[Math.min(times.length - 1, Math.floor(q * (times.length - 1)))] : null);
      console.log(JSON.stringify({ sent: count, back: times.length, lostPct: (100 * (count - times.length)) / count,
        p50: p(0.5), p99: p(0.99) }));' "$1"
}

# Numbered UDP datagrams A -> B, `rate` a second for `seconds`: what B saw
# lost, out of order (a number below one already seen) and duplicated.
udp_seq() { # rate seconds
  ip netns exec $NS_B timeout -k 3 $(($2 + 10)) node -e '
    const s = require("dgram").createSocket("udp4"), seen = new Set();
    let highest = -1, reordered = 0, duplicated = 0;
    s.on("message", (m) => {
      const n = m.readUInt32BE(0);
      if (seen.has(n)) duplicated++; else { seen.add(n); if (n < highest) reordered++; }
      highest = Math.max(highest, n);
    });
    s.bind(5301, "10.78.0.2");
    setTimeout(() => { console.log(JSON.stringify({ received: seen.size, reordered, duplicated })); process.exit(0); },
      (Number(process.argv[1]) + 4) * 1000);' "$2" >"$WORK/udp-rx.json" 2>>"$WORK/probe.err" &
  local rx=$!
  sleep 0.5
  ip netns exec $NS_A timeout -k 3 $(($2 + 5)) node -e '
    const s = require("dgram").createSocket("udp4"), rate = Number(process.argv[1]), total = rate * Number(process.argv[2]);
    let n = 0;
    const t = setInterval(() => {
      // A buffer each: send() reads it later.
      for (let k = 0; k < rate / 100 && n < total; k++) { const b = Buffer.alloc(64); b.writeUInt32BE(n++, 0); s.send(b, 5301, "10.78.0.2"); }
      if (n >= total) { clearInterval(t); setTimeout(() => { console.log(total); process.exit(0); }, 100); }
    }, 10);' "$1" "$2" >"$WORK/udp-tx.txt" 2>>"$WORK/probe.err" || true
  wait $rx 2>/dev/null || true
  node -e '
    const fs = require("fs");
    try {
      const r = JSON.parse(fs.readFileSync(process.argv[1], "utf8")), sent = Number(fs.readFileSync(process.argv[2], "utf8"));
      console.log(JSON.stringify({ sent, lost: sent - r.received, reordered: r.reordered, duplicated: r.duplicated }));
    } catch (e) { console.log(JSON.stringify({ error: "udp probe: " + e.message })); }' "$WORK/udp-rx.json" "$WORK/udp-tx.txt"
}

# One iperf3 run A -> B (`flows` streams, or both directions at once);
# prints its JSON summary.
iperf_once() { # flows bidir
  local server extra=""
  [ "$2" = 1 ] && extra="--bidir"
  ip netns exec $NS_B timeout -k 3 $((IPERF_SECONDS + 30)) iperf3 -s -1 -B 10.78.0.2 -p 5201 \
    >/dev/null 2>>"$WORK/probe.err" &
  server=$!
  PIDS+=($server)
  sleep 0.5
  # shellcheck disable=SC2086
  ip netns exec $NS_A timeout -k 3 $((IPERF_SECONDS + 25)) iperf3 -c 10.78.0.2 -p 5201 -P "$1" $extra \
    -t "$IPERF_SECONDS" -J --connect-timeout 10000 --snd-timeout 10000 2>>"$WORK/probe.err" |
    node -e '
      let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => {
        try {
          const j = JSON.parse(s);
          if (j.error) throw new Error(j.error);
          const r = j.end.sum_received, t = j.end.sum_sent;
          const o = { mbps: r.bits_per_second / 1e6, retransmits: t.retransmits, cc: j.end.sender_tcp_congestion,
            seconds: r.seconds };
          // --bidir: the reverse direction too, and the sum.
          if (j.end.sum_received_bidir_reverse) {
            o.reverseMbps = j.end.sum_received_bidir_reverse.bits_per_second / 1e6;
            o.mbps += o.reverseMbps;
          }
          console.log(JSON.stringify(o));
        } catch (e) { console.log(JSON.stringify({ error: "iperf3: " + (e.message || e) })); }
      });' || true
  # A one-off server (-1) ends by itself once the client is done.
  for _ in $(seq 20); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
  kill "$server" 2>/dev/null || true
}

# Joins JSON objects (one a line on stdin) into one.
merge_json() {
  node -e '
    const parts = require("fs").readFileSync(0, "utf8").trim().split("\n").filter(Boolean);
    const out = {};
    for (const p of parts) { try { Object.assign(out, JSON.parse(p)); } catch { out.error = out.error || "bad probe output"; } }
    console.log(JSON.stringify(out));'
}

run_guest() { # delay loss link
  local a b flows json drops_before ping_load udp
  start_bridge "$3" $NS_A 10.78.0.1/24 bridge-a
  a=$BRIDGE_PID
  start_bridge "$3" $NS_B 10.78.0.2/24 bridge-b
  b=$BRIDGE_PID
  if ! wait_for_line "$WORK/bridge-a.out" '^ready' 25 || ! wait_for_line "$WORK/bridge-b.out" '^ready' 25; then
    cat "$WORK/bridge-a.err" "$WORK/bridge-b.err" >>"$WORK/probe.err"
    for probe in ping $(printf 'iperf%s ' $FLOWS); do record "$1" "$2" "$3" "$probe" '{"error":"bridge did not come up"}'; done
    kill "$a" "$b" 2>/dev/null || true
    wait "$a" "$b" 2>/dev/null || true
    return
  fi
  record "$1" "$2" "$3" ping "$(ping_stats "$PING_COUNT" 0.1)"
  for flows in $FLOWS; do
    drops_before=$(relay_drops "$3")
    counters $NS_A >"$WORK/a-before.json"
    counters $NS_B >"$WORK/b-before.json"
    if [ "$flows" = 1 ]; then
      # Latency under load and what B sees of numbered datagrams, during the
      # one bulk flow.
      ping_stats $((IPERF_SECONDS * 20 - 20)) 0.05 >"$WORK/ping-load.json" &
      ping_load=$!
      udp_seq 200 $((IPERF_SECONDS - 2)) >"$WORK/udp.json" &
      udp=$!
    fi
    json=$(iperf_once "$flows" 0)
    counters $NS_A >"$WORK/a-after.json"
    counters $NS_B >"$WORK/b-after.json"
    # Here, not in the pipeline below: a subshell cannot wait for this
    # shell's children.
    [ "$flows" = 1 ] && { wait "$ping_load" "$udp" 2>/dev/null || true; }
    {
      echo "$json"
      counter_delta "$WORK/b-before.json" "$WORK/b-after.json" rx
      counter_delta "$WORK/a-before.json" "$WORK/a-after.json" tx
      echo "{\"relayDrops\":$(($(relay_drops "$3") - drops_before)),\"flows\":$flows}"
      if [ "$flows" = 1 ]; then
        node -e 'const p = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
          console.log(JSON.stringify({ loadPingP50: p.p50, loadPingP99: p.p99, loadPingLostPct: p.lostPct }))' \
          "$WORK/ping-load.json" 2>/dev/null || echo '{"loadPingError":"no ping"}'
        sed 's/"sent"/"udpSent"/; s/"lost"/"udpLost"/; s/"reordered"/"udpReordered"/; s/"duplicated"/"udpDuplicated"/' \
          "$WORK/udp.json"
      fi
    } | merge_json >"$WORK/cell.json"
    record "$1" "$2" "$3" "iperf$flows" "$(cat "$WORK/cell.json")"
  done
  if [ "$BIDIR" = 1 ]; then
    drops_before=$(relay_drops "$3")
    json=$(iperf_once 1 1)
    record "$1" "$2" "$3" bidir "$(printf '%s\n{"relayDrops":%s}\n' "$json" $(($(relay_drops "$3") - drops_before)) | merge_json)"
  fi
  kill "$a" "$b" 2>/dev/null || true
  wait "$a" "$b" 2>/dev/null || true
  # What the link lost inside: frames the bridges' send refused.
  local refused
  refused=$(sed -n 's/^tap bridge: .*"refused":\([0-9]*\).*/\1/p' "$WORK/bridge-a.err" "$WORK/bridge-b.err" |
    awk '{ n += $1 } END { print n + 0 }')
  record "$1" "$2" "$3" refused "{\"refused\":$refused}"
}

log "setting up namespaces $P-{r,c,a,b}"
setup_path
CC=$(ip netns exec $NS_C sysctl -n net.ipv4.tcp_congestion_control)
start_relays
START=$(date +%s)
for delay in $DELAYS; do
  set_delay "$delay"
  for loss in $LOSSES; do
    set_loss "$loss"
    for cc in $CCS; do
      set_cc "$cc"
      for link in $LINKS; do
        log "delay $delay ms, loss $loss %, $cc, $link ($(($(date +%s) - START)) s so far)"
        case " $PROBES " in *" rtt "*) run_probe "$delay" "$loss" "$link" rtt echo "$RTT_RATE" ;; esac
        case " $PROBES " in *" deliver "*) run_probe "$delay" "$loss" "$link" deliver switch "$DELIVER_RATE" ;; esac
        case " $PROBES " in *" guest "*) run_guest "$delay" "$loss" "$link" ;; esac
      done
    done
  done
done
log "done in $(($(date +%s) - START)) s"
node "$HERE/table.js" "$RESULTS" --rtt-rate "$RTT_RATE" --deliver-rate "$DELIVER_RATE" --seconds "$SECONDS_PER_PROBE" \
  --iperf-seconds "$IPERF_SECONDS" --relay-args "$RELAY_ARGS" --client-options "$CLIENT_OPTIONS"
if [ -s "$WORK/probe.err" ]; then
  log "probe diagnostics (last lines):"
  tail -n 20 "$WORK/probe.err" >&2
fi
