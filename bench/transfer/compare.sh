#!/usr/bin/env bash
# One large file and a tree of many small files moved by vorna-transfer, Syncthing, scp, rsync
# and magic-wormhole, in the same run on the same data on tmpfs: over loopback, and between two
# network namespaces joined by a wire with a round-trip delay (vde wirefilter), first clean, then
# with loss each way (nftables). Reports goodput, files/s, CPU-seconds per GiB and peak RSS of
# each side, vorna's stage rates and bottleneck, a resume of an interrupted large transfer, and
# the goals set as ratios between the tools of this run.
#
#   bench/transfer/compare.sh [BUILD_DIR]          (default build/rel; must be run as root)
#   FULL=1                  4096 MiB and 10000 files on loopback (default: 256 MiB, 1000 files)
#   LARGE_MIB SMALL_COUNT SMALL_KIB=10   the loopback data
#   WAN_LARGE_MIB WAN_SMALL_COUNT        the data over the wire (default 64 MiB, 1000 files)
#   LINKS="lo delay loss"  TOOLS="vorna syncthing scp rsync wormhole"  RESUME=1
#   RTT_MS=40 LOSS_PCT=1  TRANSPORT=https|quic|auto (vorna's; the tool vorna-quic is vorna over
#   QUIC beside it)  VORNA_COMPRESS=none  CUT=300 (seconds a run
#   may take; a longer one is stopped and its figures are what arrived by then)  KEEP=0
#   OUT=FILE                the result rows (default BUILD_DIR/compare-results.txt)
#
# Each side runs under a wrapper that reads its CPU time and peak RSS from wait4 (the largest
# single process of the side; the CPU of every process of the side), except Syncthing, whose
# instances run longer than one transfer: their CPU is read from /proc before and after and
# their peak RSS is VmHWM. Wall time is from the start of the sending side (vorna hashes its
# files before it offers them, Syncthing scans, wormhole zips a folder) until the receiving side
# has everything. scp and rsync pull from an sshd of the script's own on the sending side.
# Goodput is file bytes per second of wall time, in MB/s (10^6).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=${1:-build/rel}
TOOL="$ROOT/$BUILD/tools/vorna-transfer/vorna-transfer"
HELP="$ROOT/bench/transfer/helpers.py"
if [ "${FULL:-0}" = 1 ]; then LARGE_MIB=${LARGE_MIB:-4096}; SMALL_COUNT=${SMALL_COUNT:-10000}; fi
LARGE_MIB=${LARGE_MIB:-256}
SMALL_COUNT=${SMALL_COUNT:-1000}
SMALL_KIB=${SMALL_KIB:-10}
WAN_LARGE_MIB=${WAN_LARGE_MIB:-64}
WAN_SMALL_COUNT=${WAN_SMALL_COUNT:-1000}
LINKS=${LINKS:-lo delay loss}
TOOLS=${TOOLS:-vorna syncthing scp rsync wormhole}
RESUME=${RESUME:-1}
RTT_MS=${RTT_MS:-40}
LOSS_PCT=${LOSS_PCT:-1}
TRANSPORT=${TRANSPORT:-https}
VORNA_COMPRESS=${VORNA_COMPRESS:-none}
CUT=${CUT:-300}
KEEP=${KEEP:-0}
CHUNK=$((4 << 20))  # the receiver journal's chunk

[ "$(id -u)" = 0 ] || { echo "run as root (named network namespaces, sshd)" >&2; exit 2; }
need() { command -v "$1" >/dev/null || [ -x "/usr/sbin/$1" ] || { echo "no $1 ($2)" >&2; exit 2; }; }
for t in $TOOLS; do
  case $t in
    vorna|vorna-quic) [ -x "$TOOL" ] || { echo "no $TOOL (build the vorna-transfer target)" >&2; exit 2; }; need node nodejs ;;
    syncthing) need syncthing "apt-get install syncthing"; need curl curl ;;
    scp|rsync) need sshd openssh-server; need "$t" "apt-get install openssh-client rsync" ;;
    wormhole) need wormhole magic-wormhole; need twist3 "apt-get install python3-magic-wormhole-mailbox-server magic-wormhole-transit-relay" ;;
    *) echo "unknown tool $t" >&2; exit 2 ;;
  esac
done
case " $LINKS " in *" delay "*|*" loss "*) need vde_switch vde2; need wirefilter vde2; need nft nftables ;; esac

WORK=$(mktemp -d /dev/shm/vorna-bench-compare.XXXXXX)
NS_S=vcmp-s-$$ NS_R=vcmp-r-$$
PIDS=()
cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for f in "$WORK"/wire/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  local ns left
  for ns in "$NS_S" "$NS_R"; do
    left=$(ip netns pids "$ns" 2>/dev/null)
    [ -n "$left" ] && kill -9 $left 2>/dev/null
  done
  wait 2>/dev/null
  ip netns del "$NS_S" 2>/dev/null
  ip netns del "$NS_R" 2>/dev/null
  rm -rf "/etc/netns/$NS_S" "/etc/netns/$NS_R"
  [ "$KEEP" = 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap "exit 1" INT TERM
echo "work folder $WORK" >&2
export TMPDIR="$WORK/tmp"  # wormhole's zip of a folder and the like stay on tmpfs
mkdir -p "$TMPDIR" "$WORK/wire" "$WORK/logs"

in_s() { ip netns exec "$NS_S" "$@"; }
in_r() { ip netns exec "$NS_RX" "$@"; }  # the receiving side's namespace of the current link
now() { date +%s.%N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0",0)); print(s.getsockname()[1])'; }
wait_for() {  # file regex [seconds]
  local i
  for i in $(seq $(( ${3:-60} * 20 ))); do grep -qE "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
wait_file() { local i; for i in $(seq $(( ${2:-60} * 20 ))); do [ -s "$1" ] && return 0; sleep 0.05; done; return 1; }

# ---------------------------------------------------------------- namespaces and the wire
# Each namespace resolves through files of its own (ip netns exec mounts them): localhost, and
# a name server on 127.0.0.1 where none listens. So vorna's built-in STUN host does not resolve,
# as on a network whose DNS does not know it, and no lookup leaves the machine.
for ns in "$NS_S" "$NS_R"; do
  mkdir -p "/etc/netns/$ns"
  printf '127.0.0.1 localhost\n::1 localhost\n' > "/etc/netns/$ns/hosts"
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "/etc/netns/$ns/resolv.conf"
done
ip netns add "$NS_S"
ip netns add "$NS_R"
in_s ip link set lo up
ip -n "$NS_R" link set lo up
WIRE_S=10.77.0.1 WIRE_R=10.77.0.2
wire_up() {
  [ -f "$WORK/wire/wf.pid" ] && return
  local d="$WORK/wire"
  in_s vde_switch -s "$d/sw1" -t vcmp-s -d -p "$d/sw1.pid"
  ip netns exec "$NS_R" vde_switch -s "$d/sw2" -t vcmp-r -d -p "$d/sw2.pid"
  wirefilter -v "$d/sw1:$d/sw2" -d $((RTT_MS / 2)) --daemon --pidfile "$d/wf.pid"
  ip -n "$NS_S" addr add $WIRE_S/24 dev vcmp-s
  ip -n "$NS_R" addr add $WIRE_R/24 dev vcmp-r
  ip -n "$NS_S" link set vcmp-s up
  ip -n "$NS_R" link set vcmp-r up
  local i
  # A refused connection to a closed port shows that the wire carries both ways.
  for i in $(seq 50); do
    ip netns exec "$NS_R" python3 -c 'import socket,sys; s=socket.socket(); s.settimeout(1)
try: s.connect((sys.argv[1], 9))
except ConnectionRefusedError: sys.exit(0)
except OSError: sys.exit(1)' $WIRE_S && return
    sleep 0.1
  done
  echo "the wire does not carry" >&2; exit 1
}
loss_on() {
  local per10k
  per10k=$(python3 -c "print(round($LOSS_PCT * 100))")
  ip netns exec "$NS_R" nft -f - <<EOF
table inet vcmploss {
  chain in { type filter hook input priority 0; iifname "vcmp-r" numgen random mod 10000 < $per10k counter drop; }
  chain out { type filter hook output priority 0; oifname "vcmp-r" numgen random mod 10000 < $per10k counter drop; }
}
EOF
}
loss_off() { ip netns exec "$NS_R" nft delete table inet vcmploss 2>/dev/null || true; }
# Packets that left one TAP end of the wire and those that reached the other, each way: the
# wire's own losses (the switches and wirefilter run in user space and drop what they cannot
# keep up with), apart from the loss rules, which act after the receiving end has counted.
wire_counts() {
  local s=/sys/class/net/vcmp-s/statistics r=/sys/class/net/vcmp-r/statistics
  echo "$(ip netns exec "$NS_S" cat $s/tx_packets $s/rx_packets 2>/dev/null | tr '\n' ' ')$(ip netns exec "$NS_R" cat $r/rx_packets $r/tx_packets 2>/dev/null | tr '\n' ' ')"
}
WIRE_MARK=
wire_mark() { WIRE_MARK=; [ "$LINK" = lo ] || WIRE_MARK=$(wire_counts); }
# "wire_lost=F%/B%": the share of packets the wire itself lost since wire_mark, sender to
# receiver and back.
wire_note() {
  [ -n "$WIRE_MARK" ] || return 0
  python3 -c 'import sys
a = [int(x) for x in sys.argv[1].split()]; b = [int(x) for x in sys.argv[2].split()]
d = [y - x for x, y in zip(a, b)]
if len(d) == 4:
    f = 100 * (d[0] - d[2]) / d[0] if d[0] else 0.0
    r = 100 * (d[3] - d[1]) / d[3] if d[3] else 0.0
    print(f"wire_lost={f:.1f}%/{r:.1f}%")' "$WIRE_MARK" "$(wire_counts)"
}
loss_drops() { ip netns exec "$NS_R" nft list table inet vcmploss 2>/dev/null | awk '/packets/{for(i=1;i<=NF;i++) if($i=="packets") n+=$(i+1)} END{print n+0}'; }

# The current link: the sending side always in NS_S; the receiving side in NS_S too on
# loopback, else in NS_R across the wire. HOST_S is the address the receiving side dials.
set_link() {
  LINK=$1
  case $LINK in
    lo) NS_RX=$NS_S HOST_S=127.0.0.1 HOST_R=127.0.0.1
       # ICE gathers no loopback candidates: QUIC finds the wire's address, whose traffic to
       # itself runs over loopback all the same.
       [[ " $TOOLS " != *" vorna-quic "* ]] && [ "$TRANSPORT" = https ] || wire_up ;;
    delay) wire_up; loss_off; NS_RX=$NS_R HOST_S=$WIRE_S HOST_R=$WIRE_R ;;
    loss) wire_up; loss_off; loss_on; NS_RX=$NS_R HOST_S=$WIRE_S HOST_R=$WIRE_R ;;
    *) echo "unknown link $LINK" >&2; exit 2 ;;
  esac
}

# ---------------------------------------------------------------- data
make_data() {  # dir large_mib small_count
  mkdir -p "$1/large"
  head -c $(($2 << 20)) /dev/urandom > "$1/large/big.bin"
  python3 "$HELP" smalltree "$1/small" "$3" "$SMALL_KIB"
}

# results: link kind tool bytes files wall s_cpu s_rss_kib r_cpu r_rss_kib cut note...
RESULTS="$WORK/results.txt"
: > "$RESULTS"
n=0
# What a run left in its destination against the source: "bytes files" of what arrived, and
# whether it is whole.
settle() {  # tool src got wall s_cpu s_rss r_cpu r_rss cut note
  local tool=$1 src=$2 got=$3 wall=$4 bytes files ok=whole
  read -r bytes files < <(python3 "$HELP" tree "$got" 2>/dev/null || echo "0 0")
  if [ -f "$src" ]; then
    cmp -s "$src" "$got/$(basename "$src")" 2>/dev/null || ok=DIFFERENT
  else
    diff -rq -x .stfolder -x .stversions "$src" "$got/$(basename "$src")" > /dev/null 2>&1 || ok=DIFFERENT
  fi
  [ "$9" = 1 ] && ok=cut
  [ "$ok" = whole ] || echo "  $LINK $KIND $tool: $ok" >&2
  local wire
  wire=$(wire_note)
  echo "$LINK $KIND $tool $bytes $files $wall $5 $6 $7 $8 $ok ${10:-} $wire" >> "$RESULTS"
  echo "  $LINK $KIND $tool: $bytes bytes, $files files in $wall s ($ok) ${10:-} $wire" >&2
}
last_line() { awk -v w="$1" '$1 == w {l = $0} END {print l}' "$2" 2>/dev/null || true; }  # word file

# ---------------------------------------------------------------- vorna
SIGNAL_PORT= SIGNAL_FWD_PORT=
start_signal() {
  [ -n "$SIGNAL_PORT" ] && return
  ip netns exec "$NS_S" node "$ROOT/tools/testservers/signal-server.mjs" 0 > "$WORK/logs/signal.out" 2>&1 &
  PIDS+=($!)
  wait_for "$WORK/logs/signal.out" '^listening ' 20 || { echo "the signaling server did not start" >&2; exit 1; }
  SIGNAL_PORT=$(awk '/^listening /{print $2; exit}' "$WORK/logs/signal.out")
}
# The URL the receiving side reaches the server at: across the wire through a forwarder on the
# sending side (the server listens on loopback only).
signal_url_r() {
  if [ "$LINK" = lo ]; then SIGNAL_URL_R="ws://127.0.0.1:$SIGNAL_PORT/ws"; return; fi
  if [ -z "$SIGNAL_FWD_PORT" ]; then
    ip netns exec "$NS_S" python3 "$HELP" forward "$WIRE_S" "$WORK/logs/fwd.port" 127.0.0.1 "$SIGNAL_PORT" > "$WORK/logs/fwd.out" 2>&1 &
    PIDS+=($!)
    wait_file "$WORK/logs/fwd.port" 20 || { echo "the forwarder did not start" >&2; exit 1; }
    SIGNAL_FWD_PORT=$(cat "$WORK/logs/fwd.port")
  fi
  SIGNAL_URL_R="ws://$WIRE_S:$SIGNAL_FWD_PORT/ws"
}
vorna_send() {  # log src sessions
  ip netns exec "$NS_S" python3 "$HELP" measure "$1.send" "$1.send.m" "$TOOL" send --signal "ws://127.0.0.1:$SIGNAL_PORT/ws" \
    --code "$CODE" --sas any --timeout "$CUT" --transport "$VT" --compress "$VORNA_COMPRESS" \
    --sessions "$3" "$2" &
  SPID=$!
  PIDS+=($SPID)
  wait_for "$1.send" '^code ' 600 || { echo "vorna send did not start" >&2; tail -5 "$1.send" >&2; exit 1; }
}
# The receiving tool under the wrapper; stopped when it outlives the sender by 10 s (a session
# that ended on the sending side without the files).
vorna_receive() {  # log url dest
  ip netns exec "$NS_RX" python3 "$HELP" measure "$1" "$1.m" timeout -s KILL "$CUT" "$TOOL" receive --signal "$2" \
    --sas any --timeout "$CUT" --transport "$VT" "$CODE" "$3" &
  local mpid=$! gone=0
  while kill -0 "$mpid" 2>/dev/null; do
    if ! kill -0 "$SPID" 2>/dev/null || [ "$(awk '{print $3}' "/proc/$SPID/stat" 2>/dev/null)" = Z ]; then
      gone=$((gone + 1))
      [ "$gone" -lt 200 ] || { kill $(pgrep -P "$mpid") 2>/dev/null || true; break; }
    fi
    sleep 0.05
  done
  wait "$mpid" || true
}
vorna_run() {  # src tool
  start_signal
  n=$((n + 1))
  local log="$WORK/logs/vorna-$n" dest="$WORK/dst-$n" url cut=0
  signal_url_r
  url=$SIGNAL_URL_R
  local scpu srss sstart send_ rcpu rrss rstart rend rexit tries=0
  # A run whose session never got going (nothing arrived) is tried again once, with a fresh code.
  while :; do
    tries=$((tries + 1))
    CODE="CMP-$$-$n-$tries"
    rm -rf "$dest"; mkdir -p "$dest"
    vorna_send "$log" "$1" 1
    vorna_receive "$log.recv" "$url" "$dest"
    wait "$SPID" || true
    read -r scpu srss sstart send_ _ < "$log.send.m"
    read -r rcpu rrss rstart rend rexit < "$log.recv.m"
    [ "$rexit" != 0 ] && [ "$tries" -lt 2 ] && [ -z "$(find "$dest" -type f -print -quit)" ] || break
    echo "  vorna: nothing arrived (receive exit $rexit), once more" >&2
    cp "$log.recv" "$log.recv-try$tries"; cp "$log.send" "$log.send-try$tries"
  done
  [ "$rexit" = 0 ] || { cut=1; echo "  vorna receive exit $rexit:" >&2; tail -3 "$log.recv" >&2; }
  local note
  note="route=$(awk '/^route /{print $2; exit}' "$log.recv")"
  note="$note send:$(last_line stages "$log.send" | cut -d' ' -f2- | tr ' ' ',')"
  note="$note recv:$(last_line stages "$log.recv" | cut -d' ' -f2- | tr ' ' ',')"
  [ "$tries" = 1 ] || note="$note tries=$tries"
  settle "$2" "$1" "$dest" "$(echo "$rend - $sstart" | bc)" "$scpu" "$srss" "$rcpu" "$rrss" $cut "$note"
  rm -rf "$dest"
}

# The resume of an interrupted transfer of the large file on loopback: the receiver is killed
# once its journal holds half of the chunks and started again on the same destination.
vorna_resume() {  # src-file
  start_signal
  n=$((n + 1))
  local log="$WORK/logs/resume-$n" dest="$WORK/dst-$n" size killed_at
  CODE="CMP-$$-$n"
  size=$(stat -c %s "$1")
  mkdir -p "$dest"
  vorna_send "$log" "$1" 2
  ip netns exec "$NS_S" "$TOOL" receive --signal "ws://127.0.0.1:$SIGNAL_PORT/ws" --sas any --timeout "$CUT" \
    --transport "$VT" "$CODE" "$dest" > "$log.recv1" 2>&1 &
  local rpid=$!
  PIDS+=($rpid)
  killed_at=$(python3 "$HELP" killat "$dest/$(basename "$1").vorna-resume" "$rpid" $((size / 2)) "$CHUNK")
  wait "$rpid" 2>/dev/null || true
  if [ "$killed_at" -lt 0 ]; then
    echo "  resume: the receiver finished before half of the file was in its journal" >&2
    kill "$SPID" 2>/dev/null || true; wait "$SPID" 2>/dev/null || true
    echo "resume $size -1 0 0 0 not-interrupted" >> "$RESULTS"
    rm -rf "$dest"; return
  fi
  wait_for "$log.send" '^session-end ' 60 || { echo "the sender did not see the receiver go" >&2; exit 1; }
  ip netns exec "$NS_S" python3 "$HELP" firstdata "$log.first" $((1 << 20)) &
  local fpid=$!
  sleep 0.2  # the watcher has its starting count
  local t0
  t0=$(now)
  in_s python3 "$HELP" measure "$log.recv2" "$log.recv2.m" "$TOOL" receive --signal "ws://127.0.0.1:$SIGNAL_PORT/ws" \
    --sas any --timeout "$CUT" --transport "$VT" "$CODE" "$dest" || true
  wait "$SPID" || true
  kill "$fpid" 2>/dev/null || true; wait "$fpid" 2>/dev/null || true
  local first=-1
  [ -s "$log.first" ] && first=$(echo "$(cat "$log.first") - $t0" | bc)
  local ok=whole
  cmp -s "$1" "$dest/$(basename "$1")" || ok=DIFFERENT
  local sent resumed
  sent=$(last_line stats "$log.send" | tr ' ' '\n' | awk -F= '$1=="bytes_sent"{print $2}')
  resumed=$(last_line stats "$log.recv2" | tr ' ' '\n' | awk -F= '$1=="bytes_resumed"{print $2}')
  echo "resume $size ${killed_at:--1} ${resumed:-0} ${sent:-0} $first $ok" >> "$RESULTS"
  echo "  resume: killed at $killed_at of $size bytes; then present $resumed, sent $sent ($ok)" >&2
  rm -rf "$dest"
}

# ---------------------------------------------------------------- scp and rsync over an sshd
SSH_DIR="$WORK/sshd"
ssh_keys() {
  [ -f "$SSH_DIR/client_key" ] && return
  mkdir -p "$SSH_DIR" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$SSH_DIR/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$SSH_DIR/client_key"
  cp "$SSH_DIR/client_key.pub" "$SSH_DIR/authorized_keys"
  chmod 600 "$SSH_DIR/authorized_keys"
}
# A fresh sshd for each run, under the wrapper: its figures are the serving side's.
sshd_start() {  # log
  ssh_keys
  SSH_PORT=$(in_s python3 -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0",0)); print(s.getsockname()[1])')
  cat > "$SSH_DIR/sshd_config" <<EOF
Port $SSH_PORT
ListenAddress 0.0.0.0
HostKey $SSH_DIR/host_key
AuthorizedKeysFile $SSH_DIR/authorized_keys
AllowUsers $(id -un)
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
EOF
  ip netns exec "$NS_S" python3 "$HELP" measure "$1.sshd" "$1.sshd.m" /usr/sbin/sshd -D -e -f "$SSH_DIR/sshd_config" &
  SSHD_PID=$!
  PIDS+=($SSHD_PID)
  local i
  for i in $(seq 200); do in_s bash -c "echo > /dev/tcp/127.0.0.1/$SSH_PORT" 2>/dev/null && break; sleep 0.05; done
  printf '[%s]:%s %s\n' "$HOST_S" "$SSH_PORT" "$(cat "$SSH_DIR/host_key.pub")" > "$SSH_DIR/known_hosts"
  SSH_OPTS=(-i "$SSH_DIR/client_key" -o UserKnownHostsFile="$SSH_DIR/known_hosts" -o StrictHostKeyChecking=yes -o BatchMode=yes)
}
sshd_stop() {  # the wrapper's pid is SSHD_PID; sshd its only child
  local sshd i
  sshd=$(pgrep -P "$SSHD_PID" -x sshd || true)
  for i in $(seq 100); do [ -z "$sshd" ] || [ -z "$(pgrep -P "$sshd" || true)" ] && break; sleep 0.05; done
  [ -z "$sshd" ] || kill "$sshd" 2>/dev/null || true
  wait "$SSHD_PID" 2>/dev/null || true
}
ssh_run() {  # tool src
  n=$((n + 1))
  local tool=$1 log="$WORK/logs/$1-$n" dest="$WORK/dst-$n" cut=0
  mkdir -p "$dest"
  sshd_start "$log"
  local t0
  t0=$(now)
  if [ "$tool" = scp ]; then
    in_r python3 "$HELP" measure "$log.client" "$log.client.m" timeout -s KILL "$CUT" \
      scp -r -q -P "$SSH_PORT" "${SSH_OPTS[@]}" "$(id -un)@$HOST_S:$2" "$dest/" || true
  else
    in_r python3 "$HELP" measure "$log.client" "$log.client.m" timeout -s KILL "$CUT" \
      rsync -a -e "ssh -p $SSH_PORT ${SSH_OPTS[*]}" "$(id -un)@$HOST_S:$2" "$dest/" || true
  fi
  sshd_stop
  local scpu srss rcpu rrss rstart rend rexit
  read -r scpu srss _ _ _ < "$log.sshd.m"
  read -r rcpu rrss rstart rend rexit < "$log.client.m"
  [ "$rexit" = 0 ] || { cut=1; echo "  $tool exit $rexit:" >&2; tail -3 "$log.client" >&2; }
  settle "$tool" "$2" "$dest" "$(echo "$rend - $t0" | bc)" "$scpu" "$srss" "$rcpu" "$rrss" $cut
  rm -rf "$dest"
}

# ---------------------------------------------------------------- magic-wormhole
WH_MAILBOX= WH_TRANSIT=
wormhole_servers() {
  [ -n "$WH_MAILBOX" ] && return
  local mp tp
  mp=$(free_port); tp=$(free_port)
  (cd "$WORK/logs" && exec ip netns exec "$NS_S" twist3 wormhole-mailbox --port "tcp:$mp:interface=0.0.0.0" \
     --channel-db="$WORK/logs/mailbox.sqlite" > "$WORK/logs/mailbox.out" 2>&1) &
  PIDS+=($!)
  (cd "$WORK/logs" && exec ip netns exec "$NS_S" twist3 transitrelay --port "tcp:$tp:interface=0.0.0.0" \
     > "$WORK/logs/transit.out" 2>&1) &
  PIDS+=($!)
  local i
  for p in $mp $tp; do
    for i in $(seq 200); do in_s bash -c "echo > /dev/tcp/127.0.0.1/$p" 2>/dev/null && break; sleep 0.05; done
  done
  WH_MAILBOX=$mp WH_TRANSIT=$tp
}
wormhole_run() {  # src
  wormhole_servers
  n=$((n + 1))
  local log="$WORK/logs/wormhole-$n" dest="$WORK/dst-$n" code="$n-vorna-bench" cut=0
  mkdir -p "$dest"
  local wh=(wormhole --relay-url "ws://$HOST_S:$WH_MAILBOX/v1" --transit-helper "tcp:$HOST_S:$WH_TRANSIT")
  ip netns exec "$NS_S" python3 "$HELP" measure "$log.send" "$log.send.m" timeout -s KILL "$CUT" "${wh[@]}" send --hide-progress --code "$code" "$1" &
  local spid=$!
  PIDS+=($spid)
  wait_for "$log.send" 'wormhole receive|Wormhole code' 600 || { echo "wormhole send did not start" >&2; tail -5 "$log.send" >&2; exit 1; }
  in_r python3 "$HELP" measure "$log.recv" "$log.recv.m" timeout -s KILL "$CUT" "${wh[@]}" receive --hide-progress \
    --accept-file -o "$dest/$(basename "$1")" "$code" || true
  wait "$spid" || true
  local scpu srss sstart rcpu rrss rstart rend rexit
  read -r scpu srss sstart _ _ < "$log.send.m"
  read -r rcpu rrss rstart rend rexit < "$log.recv.m"
  [ "$rexit" = 0 ] || { cut=1; echo "  wormhole receive exit $rexit:" >&2; tail -3 "$log.recv" >&2; }
  settle wormhole "$1" "$dest" "$(echo "$rend - $sstart" | bc)" "$scpu" "$srss" "$rcpu" "$rrss" $cut
  rm -rf "$dest"
}

# ---------------------------------------------------------------- Syncthing
# Two fresh headless instances for each run: the sending one in NS_S sharing the source's folder
# send-only (paused until the run starts), the receiving one receive-only.
st_api() {  # ns home method path
  ip netns exec "$1" curl -sf -X "$3" -H "X-API-Key: bench-$(basename "$2")" "http://$(cat "$2/gui")$4"
}
st_wait() {  # ns home what n seconds
  ip netns exec "$1" python3 "$HELP" stwait "http://$(cat "$2/gui")" "bench-$(basename "$2")" "$3" "$4" "$5"
}
syncthing_run() {  # src
  n=$((n + 1))
  local a="$WORK/st-$n-a" b="$WORK/st-$n-b" dest="$WORK/dst-$n" folder cut=0
  # A file is shared through the folder that holds it.
  if [ -f "$1" ]; then folder=$(dirname "$1"); else folder=$1; fi
  mkdir -p "$dest/$(basename "$folder")"
  for h in "$a" "$b"; do
    mkdir -p "$h"
    syncthing generate --home "$h" --no-default-folder --skip-port-probing > "$h/generate.out" 2>&1
    awk '/Device ID:/{print $NF}' "$h/generate.out" > "$h/id"
    echo "127.0.0.1:$(free_port)" > "$h/gui"
  done
  echo "tcp://$HOST_S:$(free_port)" > "$a/listen"
  echo "tcp://$HOST_R:$(free_port)" > "$b/listen"
  mkdir -p "$folder/.stfolder" "$dest/$(basename "$folder")/.stfolder"
  python3 bench/syncthing_pair.py "$a" "$b" "$folder" "$dest/$(basename "$folder")" 1
  # The receiving instance listens before the sending one dials it.
  ip netns exec "$NS_RX" env STNODEFAULTFOLDER=1 STNOUPGRADE=1 syncthing serve --home "$b" --no-browser --no-restart \
    --logfile="$b/log.txt" > "$b/serve.out" 2>&1 &
  local pb=$!
  PIDS+=($pb)
  st_wait "$NS_RX" "$b" ping 0 60 || { echo "syncthing did not start" >&2; exit 1; }
  ip netns exec "$NS_S" env STNODEFAULTFOLDER=1 STNOUPGRADE=1 syncthing serve --home "$a" --no-browser --no-restart \
    --logfile="$a/log.txt" > "$a/serve.out" 2>&1 &
  local pa=$!
  PIDS+=($pa)
  st_wait "$NS_S" "$a" ping 0 60 || { echo "syncthing did not start" >&2; exit 1; }
  st_wait "$NS_S" "$a" connected 0 60 || echo "  the syncthing instances did not connect" >&2
  local items
  items=$(find "$folder" -mindepth 1 -not -path "*/.stfolder*" | wc -l)
  local sa0 sb0 t0 t1
  read -r sa0 _ < <(python3 "$HELP" pstat "$pa")
  read -r sb0 _ < <(python3 "$HELP" pstat "$pb")
  t0=$(now)
  ip netns exec "$NS_S" curl -sf -X PATCH -H "X-API-Key: bench-$(basename "$a")" -H "Content-Type: application/json" \
    -d '{"paused": false}' "http://$(cat "$a/gui")/rest/config/folders/bench" > /dev/null
  local i
  for i in $(seq 600); do st_api "$NS_S" "$a" POST "/rest/db/scan?folder=bench" > /dev/null 2>&1 && break; sleep 0.05; done
  st_wait "$NS_RX" "$b" synced "$items" "$CUT" || cut=1
  t1=$(now)
  local sa1 ra sb1 rb
  read -r sa1 ra < <(python3 "$HELP" pstat "$pa")
  read -r sb1 rb < <(python3 "$HELP" pstat "$pb")
  kill "$pa" "$pb" 2>/dev/null || true
  wait "$pa" "$pb" 2>/dev/null || true
  rm -rf "$folder/.stfolder"
  local got=$dest
  [ -f "$1" ] && got="$dest/$(basename "$folder")"
  settle syncthing "$1" "$got" "$(echo "$t1 - $t0" | bc)" \
    "$(echo "$sa1 - $sa0" | bc)" "$ra" "$(echo "$sb1 - $sb0" | bc)" "$rb" $cut
  rm -rf "$dest" "$a" "$b"
}

# ---------------------------------------------------------------- runs
run_tool() {  # tool src
  wire_mark
  case $1 in
    vorna) VT=$TRANSPORT vorna_run "$2" vorna ;;
    vorna-quic) VT=quic vorna_run "$2" vorna-quic ;;
    scp|rsync) ssh_run "$1" "$2" ;;
    wormhole) wormhole_run "$2" ;;
    syncthing) syncthing_run "$2" ;;
  esac
}
for link in $LINKS; do
  set_link "$link"
  if [ "$link" = lo ]; then lm=$LARGE_MIB sc=$SMALL_COUNT; else lm=$WAN_LARGE_MIB sc=$WAN_SMALL_COUNT; fi
  data="$WORK/data-$lm-$sc"
  if [ ! -d "$data" ]; then
    rm -rf "$WORK"/data-*
    echo "making $lm MiB and $sc files of $SMALL_KIB KiB ..." >&2
    make_data "$data" "$lm" "$sc"
  fi
  for KIND in large small; do
    if [ $KIND = large ]; then src="$data/large/big.bin"; else src="$data/small"; fi
    for t in $TOOLS; do
      echo "$link $KIND: $t ..." >&2
      run_tool "$t" "$src"
    done
  done
  [ "$link" = loss ] && echo "loss: $(loss_drops) packets dropped" >&2
  if [ "$link" = lo ] && [ "$RESUME" = 1 ] && [[ " $TOOLS " == *" vorna "* ]]; then
    echo "lo large: vorna resume ..." >&2
    VT=$TRANSPORT vorna_resume "$data/large/big.bin"
  fi
done
loss_off

# ---------------------------------------------------------------- report
cp "$RESULTS" "${OUT:-$ROOT/$BUILD/compare-results.txt}"
python3 "$ROOT/bench/transfer/report.py" "$RESULTS" "transport=$TRANSPORT rtt=${RTT_MS}ms loss=${LOSS_PCT}% each way"
