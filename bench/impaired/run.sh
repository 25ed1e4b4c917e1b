#!/usr/bin/env bash
# Both links over one impaired layer-2 path: this WebTransport link and the
# WebSocket link of bench/ws_link, side by side in one run. Prints a table;
# asserts nothing. Run as root; not part of CI.
#
#   bash bench/impaired/run.sh [--quick] [--losses "0 1 3"] [--delays "20 50"]
#                              [--links "wt ws"] [--seconds S] [--iperf-seconds S]
#                              [--rtt-rate R] [--deliver-rate R] [--jsonl FILE]
#                              [--baseline DIR] [--probes "rtt deliver iperf"]
#
# --baseline DIR adds the link `base`: this link again, from the build in DIR
# (its tolvane-relay and tolvane_link.node), measured in the same run, so a
# change is compared before and after beside the WebSocket link.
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
#   iperf3   TCP goodput between two more namespaces A and B whose TAP
#            devices are bridged onto the link by tap_bridge.js (the way an
#            emulator carries its guest's frames). The inner TCP uses cubic
#            where the namespace may select it, else reno; the table says
#            which ran. The WebSocket link's own TCP uses the namespace's
#            default (printed).
#
# Every probe is bounded (connect time-outs, per-frame time-outs, watchdogs,
# `timeout` around each process), so a dead path shows as errors in the
# table, not as a hang. A full run takes about 5-6 minutes; --quick (20 ms,
# 0 % and 3 %, shorter probes) about 1.5.
#
# Needs: nft (nftables), vde_switch and wirefilter (vde2), iperf3, ethtool,
# python3 (to open the TAP devices: Node.js has no ioctl) and a built tree
# (build/tolvane-relay, build/tolvane_link.node). On Debian:
#   apt-get install nftables vde2 iperf3 ethtool
# The kernel needs no netem: delay comes from wirefilter in user space.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE="$ROOT/bench/impaired"
RELAY_BIN=${TOLVANE_RELAY_BIN:-$ROOT/build/tolvane-relay}

LOSSES="0 1 3"
DELAYS="20 50"
LINKS="wt ws"
SECONDS_PER_PROBE=5
IPERF_SECONDS=8
RTT_RATE=400
DELIVER_RATE=2000
JSONL=""
BASELINE=""
PROBES="rtt deliver iperf"
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) LOSSES="0 3"; DELAYS="20"; SECONDS_PER_PROBE=2; IPERF_SECONDS=4 ;;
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

[ "$(id -u)" = 0 ] || { echo "run as root (network namespaces, TAP devices, nftables)" >&2; exit 1; }
for tool in nft vde_switch wirefilter iperf3 ethtool python3 node timeout; do
  command -v "$tool" >/dev/null || { echo "missing $tool: apt-get install nftables vde2 iperf3 ethtool" >&2; exit 1; }
done
[ -x "$RELAY_BIN" ] || { echo "missing $RELAY_BIN: build the tree first" >&2; exit 1; }
if [ -n "$BASELINE" ]; then
  [ -x "$BASELINE/tolvane-relay" ] && [ -f "$BASELINE/tolvane_link.node" ] ||
    { echo "--baseline $BASELINE: needs tolvane-relay and tolvane_link.node" >&2; exit 1; }
  export TOLVANE_BASELINE_ADDON=$BASELINE/tolvane_link.node
  case " $LINKS " in *" base "*) ;; *) LINKS="base $LINKS" ;; esac
fi

P=tli$$
NS_R=$P-r NS_C=$P-c NS_A=$P-a NS_B=$P-b
WORK=$(mktemp -d /tmp/tolvane-impaired.XXXXXX)
RESULTS=${JSONL:-$WORK/results.jsonl}
: >"$RESULTS"
PIDS=()

cleanup() {
  set +e
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  sleep 0.3
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null; done
  for f in "$WORK"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  for ns in $NS_R $NS_C $NS_A $NS_B; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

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
    ip netns exec $NS_R env TOLVANE_LOG=tolvane::relay=debug "$bin" --listen 10.77.0.1:$port $args \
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
  case "$1-$2" in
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
  [[ "$json" == \{* ]] || json="{\"error\":\"no result\"}"
  echo "{\"delay\":$1,\"loss\":$2,\"link\":\"$3\",\"probe\":\"$4\",\"r\":$json}" >>"$RESULTS"
}

run_probe() { # delay loss link mode role rate
  local out limit=$((SECONDS_PER_PROBE + 45))
  # shellcheck disable=SC2046
  out=$(ip netns exec $NS_C timeout -k 3 $limit node "$HERE/probe.js" "$4" --link "$3" --url $(url_of "$3" "$5") \
    --seconds "$SECONDS_PER_PROBE" --rate "$6" 2>>"$WORK/probe.err" | tail -n 1) || true
  record "$1" "$2" "$3" "$4" "$out"
}

# Picks the inner TCP's congestion control once: cubic if a namespace may
# select it, else reno.
pick_inner_cc() {
  INNER_CC=reno
  if ip netns exec $NS_A sysctl -qw net.ipv4.tcp_congestion_control=cubic 2>/dev/null; then
    INNER_CC=cubic
  fi
  ip netns exec $NS_A sysctl -qw net.ipv4.tcp_congestion_control=$INNER_CC
  ip netns exec $NS_B sysctl -qw net.ipv4.tcp_congestion_control=$INNER_CC
}

start_bridge() { # link host-ns address name
  # Made before the background start: its redirection may run after the
  # wait begins, and must not find the last case's `ready`.
  rm -f "$WORK/$4.out"
  : >"$WORK/$4.out"
  # shellcheck disable=SC2046
  ip netns exec "$2" timeout -k 3 $((IPERF_SECONDS + 60)) python3 "$HERE/tap_open.py" tap0 "$3" -- \
    ip netns exec $NS_C node "$HERE/tap_bridge.js" --link "$1" --url $(url_of "$1" switch) \
    --lifetime $((IPERF_SECONDS + 50)) >"$WORK/$4.out" 2>"$WORK/$4.err" &
  PIDS+=($!)
  BRIDGE_PID=$!
}

# Frames the relay's switch has dropped so far for backed-up receivers: one
# record per frame ("frame of N bytes dropped"), or one per batch ("K oldest
# waiting frames dropped").
relay_drops() { # link
  [ "$1" = ws ] && { echo 0; return; }
  awk '/link backed up, frame of/ { n++ } /link backed up, [0-9]+ oldest/ { for (i = 1; i < NF; i++) if ($i == "up,") n += $(i + 1) }
       END { print n + 0 }' "$WORK/$1-switch.err"
}

run_iperf() { # delay loss link
  local a b server json="" drops_before
  drops_before=$(relay_drops "$3")
  start_bridge "$3" $NS_A 10.78.0.1/24 bridge-a
  a=$BRIDGE_PID
  start_bridge "$3" $NS_B 10.78.0.2/24 bridge-b
  b=$BRIDGE_PID
  if wait_for_line "$WORK/bridge-a.out" '^ready' 25 && wait_for_line "$WORK/bridge-b.out" '^ready' 25; then
    ip netns exec $NS_B timeout -k 3 $((IPERF_SECONDS + 30)) iperf3 -s -1 -B 10.78.0.2 -p 5201 \
      >/dev/null 2>>"$WORK/probe.err" &
    server=$!
    PIDS+=($server)
    sleep 0.5
    json=$(ip netns exec $NS_A timeout -k 3 $((IPERF_SECONDS + 25)) iperf3 -c 10.78.0.2 -p 5201 \
      -t "$IPERF_SECONDS" -J --connect-timeout 10000 --snd-timeout 10000 2>>"$WORK/probe.err" |
      node -e '
        let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => {
          try {
            const j = JSON.parse(s);
            if (j.error) throw new Error(j.error);
            const r = j.end.sum_received, t = j.end.sum_sent;
            console.log(JSON.stringify({ mbps: r.bits_per_second / 1e6, retransmits: t.retransmits,
              cc: j.end.sender_tcp_congestion, seconds: r.seconds }));
          } catch (e) { console.log(JSON.stringify({ error: "iperf3: " + (e.message || e) })); }
        });') || true
    # A one-off server (-1) ends by itself once the client is done.
    for _ in $(seq 20); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
    kill "$server" 2>/dev/null || true
  else
    json="{\"error\":\"bridge did not come up\"}"
    cat "$WORK/bridge-a.err" "$WORK/bridge-b.err" >>"$WORK/probe.err"
  fi
  kill "$a" "$b" 2>/dev/null || true
  wait "$a" "$b" 2>/dev/null || true
  # What the link lost inside: frames the bridges' send refused, and frames
  # the relay dropped.
  local refused drops
  refused=$(sed -n 's/^tap bridge: .*"refused":\([0-9]*\).*/\1/p' "$WORK/bridge-a.err" "$WORK/bridge-b.err" |
    awk '{ n += $1 } END { print n + 0 }')
  drops=$(($(relay_drops "$3") - drops_before))
  [[ "$json" == \{*\} ]] && json="${json%\}},\"refused\":$refused,\"relayDrops\":$drops}"
  record "$1" "$2" "$3" iperf "$json"
}

log "setting up namespaces $P-{r,c,a,b}"
setup_path
pick_inner_cc
start_relays
OUTER_CC=$(ip netns exec $NS_C sysctl -n net.ipv4.tcp_congestion_control)
START=$(date +%s)
for delay in $DELAYS; do
  set_delay "$delay"
  for loss in $LOSSES; do
    set_loss "$loss"
    for link in $LINKS; do
      log "delay $delay ms, loss $loss %, $link: round trips, delivery, iperf3"
      case " $PROBES " in *" rtt "*) run_probe "$delay" "$loss" "$link" rtt echo "$RTT_RATE" ;; esac
      case " $PROBES " in *" deliver "*) run_probe "$delay" "$loss" "$link" deliver switch "$DELIVER_RATE" ;; esac
      case " $PROBES " in *" iperf "*) run_iperf "$delay" "$loss" "$link" ;; esac
    done
  done
done
log "done in $(($(date +%s) - START)) s"
node "$HERE/table.js" "$RESULTS" --inner-cc "$INNER_CC" --outer-cc "$OUTER_CC" \
  --rtt-rate "$RTT_RATE" --deliver-rate "$DELIVER_RATE" --seconds "$SECONDS_PER_PROBE" --iperf-seconds "$IPERF_SECONDS"
if [ -s "$WORK/probe.err" ]; then
  log "probe diagnostics (last lines):"
  tail -n 20 "$WORK/probe.err" >&2
fi
