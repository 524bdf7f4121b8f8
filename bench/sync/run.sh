#!/usr/bin/env bash
# Folder sync beside rsync and Syncthing on the same trees in the same run: a tree of many small
# files with some of them rewritten, and one large file with a region changed in its middle.
# Each tool first copies the tree whole into its own destination, then the source changes and
# each brings its destination up to date again; that second run is timed and its bytes counted.
#
#   bench/sync/run.sh [BUILD_DIR]        (default build/rel)
#   FILES=10000 CHANGED_PCT=1 MIN_KIB=4 MAX_KIB=60 LARGE_MIB=4096 CHANGE_KIB=1024
#   TOOLS="vorna rsync syncthing" TRANSPORT=https BENCH_DIR=/tmp KEEP=0 TIMEOUT=3600 HASH_CACHE=1
#   ROUNDS=1 (change-and-update rounds, the goals use medians)
#   BASE_TOOL=/path/to/another/vorna-transfer   (adds the tool "vorna-base": a second build,
#                                                 for a before-and-after in one run)
#
# Everything runs in a network namespace of its own holding only loopback (the script enters
# one with unshare), so the bytes moved are the loopback interface's bytes sent in the
# namespace during the run: payload, encryption, framing and acknowledgements of every tool
# alike. rsync -a goes over ssh to an sshd of the script's own (a loopback port, its own host
# key, a key it authorises for this user only). Syncthing runs as two headless instances on
# loopback with discovery, relays and NAT traversal off, the source folder send-only and the
# destination receive-only, rescans asked for through the REST API. Tool figures: vorna's
# receiver `stats` line, rsync --stats, Syncthing's connection counters.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=${1:-build/rel}
TOOL="$ROOT/$BUILD/tools/vorna-transfer/vorna-transfer"
FILES=${FILES:-10000}
CHANGED_PCT=${CHANGED_PCT:-1}
MIN_KIB=${MIN_KIB:-4}
MAX_KIB=${MAX_KIB:-60}
LARGE_MIB=${LARGE_MIB:-4096}
CHANGE_KIB=${CHANGE_KIB:-1024}
TOOLS=${TOOLS:-"vorna rsync syncthing"}
BENCH_DIR=${BENCH_DIR:-/tmp}
KEEP=${KEEP:-0}
TIMEOUT=${TIMEOUT:-3600}
ROUNDS=${ROUNDS:-1}  # change-and-update rounds; the goals take each figure's median
TRANSPORT=${TRANSPORT:-https}  # https: TLS-over-TCP lanes; quic: QUIC over ICE
BASE_TOOL=${BASE_TOOL:-}
if [ -n "$BASE_TOOL" ] && [[ " $TOOLS " != *" vorna-base "* ]]; then TOOLS="vorna-base $TOOLS"; fi

if [ -z "${VORNA_BENCH_SYNC_NETNS:-}" ]; then
  [[ " $TOOLS " != *" vorna "* ]] || [ -x "$TOOL" ] || { echo "no $TOOL (build the vorna-transfer target)" >&2; exit 2; }
  [[ " $TOOLS " != *" vorna-base "* ]] || [ -x "$BASE_TOOL" ] || { echo "no BASE_TOOL $BASE_TOOL" >&2; exit 2; }
  if [ "$(id -u)" = 0 ]; then
    exec env VORNA_BENCH_SYNC_NETNS=1 unshare --net -- "$0" "$@"
  else
    exec env VORNA_BENCH_SYNC_NETNS=1 unshare --user --map-current-user --net -- "$0" "$@"
  fi
fi
ip link set lo up
# ICE gathers no loopback candidates: QUIC (auto or quic) gets an address on a veth interface,
# whose traffic to itself still runs over loopback.
if [ "${TRANSPORT:-https}" != https ]; then
  ip link add vbench0 type veth peer name vbench1
  ip addr add 10.99.0.1/24 dev vbench0
  ip link set vbench0 up
  ip link set vbench1 up
fi

for t in $TOOLS; do
  case $t in
    rsync) for b in rsync sshd ssh ssh-keygen; do command -v $b >/dev/null || [ -x /usr/sbin/$b ] || { echo "no $b (apt-get install openssh-server rsync)" >&2; exit 2; }; done ;;
    syncthing) command -v syncthing >/dev/null || { echo "no syncthing (apt-get install syncthing)" >&2; exit 2; } ;;
    vorna|vorna-base) ;;
    *) echo "unknown tool $t" >&2; exit 2 ;;
  esac
done

WORK=$(mktemp -d "$BENCH_DIR/vorna-bench-sync.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "$KEEP" = 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap "exit 1" INT TERM
echo "work folder $WORK" >&2

lo_bytes() { awk '$1 == "lo:" {print $10}' /proc/net/dev; }
now() { date +%s.%N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# ---------------------------------------------------------------- data
echo "making the data ..." >&2
python3 - "$WORK/src/tree" "$FILES" "$MIN_KIB" "$MAX_KIB" <<'EOF'
import os, random, sys
root, count, lo, hi = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rnd = random.Random(1)
for i in range(count):
    d = os.path.join(root, f"d{i // 500:03d}", f"e{(i // 50) % 10}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
        f.write(os.urandom(rnd.randint(lo * 1024, hi * 1024)))
EOF
mkdir -p "$WORK/src/large"
head -c $((LARGE_MIB << 20)) /dev/urandom > "$WORK/src/large/big.bin"

# The change: every (100 / CHANGED_PCT)-th file rewritten with new bytes of the same size, and
# CHANGE_KIB in the middle of the large file. The modification times move on by 10 s.
change_data() {
  python3 - "$WORK/src/tree" "$CHANGED_PCT" "$WORK/src/large/big.bin" "$CHANGE_KIB" <<'EOF'
import os, sys, time
root, pct, big, kib = sys.argv[1], float(sys.argv[2]), sys.argv[3], int(sys.argv[4])
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs)
step = max(1, round(100 / pct))
later = time.time() + 10
changed = 0
for p in files[::step]:
    n = os.path.getsize(p)
    with open(p, "wb") as f:
        f.write(os.urandom(n))
    os.utime(p, (later, later))
    changed += 1
size = os.path.getsize(big)
with open(big, "r+b") as f:
    f.seek(size // 2)
    f.write(os.urandom(kib * 1024))
os.utime(big, (later, later))
print(changed)
EOF
}

tree_bytes=$(du -sb --apparent-size "$WORK/src/tree" | cut -f1)
echo "tree: $FILES files, $tree_bytes bytes; large file: $LARGE_MIB MiB" >&2

# results: KIND TOOL PASS SECONDS BYTES TOOL_BYTES
RESULTS="$WORK/results.txt"
: > "$RESULTS"
record() { echo "$*" >> "$RESULTS"; echo "  $*" >&2; }

check_same() {  # source dest
  if ! diff -r -x .vorna-old -x .stfolder -x .stversions "$1" "$2" > "$WORK/diff.out" 2>&1; then
    echo "DIFFERENT: $1 $2" >&2
    head -20 "$WORK/diff.out" >&2
    exit 1
  fi
}

# ---------------------------------------------------------------- vorna
# Both ends keep their hash cache between runs in a profile folder of the bench's own, as the
# app does (HASH_CACHE=0 leaves it off: every run hashes the trees again); each build has its
# own, so neither finds the other's hashes.
VORNA_FLAGS=
[ "${HASH_CACHE:-1}" = 0 ] || VORNA_FLAGS=--keep-hash-cache
SIGNAL_URL=
start_signal() {
  [ -n "$SIGNAL_URL" ] && return
  node "$ROOT/tools/testservers/signal-server.mjs" 0 > "$WORK/signal.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 400); do grep -q '^listening ' "$WORK/signal.out" 2>/dev/null && break; sleep 0.05; done
  local port
  port=$(awk '/^listening /{print $2; exit}' "$WORK/signal.out")
  [ -n "$port" ] || { echo "the signaling server did not start" >&2; cat "$WORK/signal.out" >&2; exit 1; }
  SIGNAL_URL="ws://127.0.0.1:$port/ws"
}
vorna_n=0
vorna_sync() {  # kind pass source dest [tool name, binary]
  start_signal
  vorna_n=$((vorna_n + 1))
  local name=${5:-vorna} bin=${6:-$TOOL}
  local code="BENCH-SYNC-$$-$vorna_n" log="$WORK/$name-$1-$2"
  local b0 t0 t1 b1
  export VORNA_CONFIG_ROOT="$WORK/$name-config"
  b0=$(lo_bytes); t0=$(now)
  VORNA_STUN_URL=stun:127.0.0.1:9 VORNA_TURN_URL= "$bin" send $VORNA_FLAGS --signal "$SIGNAL_URL" --code "$code" \
    --transport "$TRANSPORT" --timeout "$TIMEOUT" "$3" > "$log.send" 2>&1 &
  local sp=$!
  PIDS+=($sp)
  if ! VORNA_STUN_URL=stun:127.0.0.1:9 VORNA_TURN_URL= "$bin" sync $VORNA_FLAGS --signal "$SIGNAL_URL" --sas any \
       --transport "$TRANSPORT" --timeout "$TIMEOUT" "$code" "$4" > "$log.sync" 2>&1; then
    echo "vorna sync failed:" >&2; tail -5 "$log.sync" "$log.send" >&2; exit 1
  fi
  wait $sp || { echo "vorna send failed:" >&2; tail -5 "$log.send" >&2; exit 1; }
  t1=$(now); b1=$(lo_bytes)
  local own
  own=$(awk '/^stats /{for(i=2;i<=NF;i++){split($i,a,"="); if(a[1]=="bytes_moved") print a[2]}}' "$log.sync" | tail -1)
  record "$1 $name $2 $(echo "$t1 - $t0" | bc) $((b1 - b0)) ${own:-0}"
}

# ---------------------------------------------------------------- rsync over a local sshd
SSH_PORT=
start_sshd() {
  [ -n "$SSH_PORT" ] && return
  local d="$WORK/sshd"
  mkdir -p "$d"
  ssh-keygen -q -t ed25519 -N '' -f "$d/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$d/client_key"
  cp "$d/client_key.pub" "$d/authorized_keys"
  chmod 600 "$d/authorized_keys"
  SSH_PORT=$(free_port)
  cat > "$d/sshd_config" <<EOF
Port $SSH_PORT
ListenAddress 127.0.0.1
HostKey $d/host_key
AuthorizedKeysFile $d/authorized_keys
AllowUsers $(id -un)
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
PidFile $d/sshd.pid
Subsystem sftp internal-sftp
EOF
  [ "$(id -u)" != 0 ] || mkdir -p /run/sshd
  /usr/sbin/sshd -D -e -f "$d/sshd_config" > "$d/sshd.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 200); do
    (echo > /dev/tcp/127.0.0.1/$SSH_PORT) 2>/dev/null && break
    sleep 0.05
  done
  printf '[127.0.0.1]:%s %s\n' "$SSH_PORT" "$(cat "$d/host_key.pub")" > "$d/known_hosts"
  RSH="ssh -p $SSH_PORT -i $d/client_key -o UserKnownHostsFile=$d/known_hosts -o StrictHostKeyChecking=yes -o BatchMode=yes"
}
rsync_sync() {  # kind pass source dest
  start_sshd
  local log="$WORK/rsync-$1-$2" b0 t0 t1 b1
  mkdir -p "$4"
  b0=$(lo_bytes); t0=$(now)
  rsync -a --stats -e "$RSH" "$3/" "$(id -un)@127.0.0.1:$4/" > "$log" 2>&1 || { echo "rsync failed:" >&2; tail -5 "$log" >&2; exit 1; }
  t1=$(now); b1=$(lo_bytes)
  local own
  own=$(awk -F': ' '/^Total bytes sent/{gsub(",","",$2); s=$2} /^Total bytes received/{gsub(",","",$2); r=$2} END{printf "%.0f\n", s+r}' "$log")
  record "$1 rsync $2 $(echo "$t1 - $t0" | bc) $((b1 - b0)) ${own:-0}"
}

# ---------------------------------------------------------------- Syncthing
st_api() {  # home method path
  curl -sf -X "$2" -H "X-API-Key: bench-$(basename "$1")" "http://$(cat "$1/gui")$3"
}
st_setup() {  # kind source dest
  local a="$WORK/st-$1-a" b="$WORK/st-$1-b"
  for h in "$a" "$b"; do
    mkdir -p "$h"
    syncthing generate --home "$h" --no-default-folder --skip-port-probing > "$h/generate.out" 2>&1
    awk '/Device ID:/{print $NF}' "$h/generate.out" > "$h/id"
    echo "127.0.0.1:$(free_port)" > "$h/gui"
    echo "tcp://127.0.0.1:$(free_port)" > "$h/listen"
  done
  mkdir -p "$2/.stfolder" "$3/.stfolder"
  python3 bench/syncthing_pair.py "$a" "$b" "$2" "$3"
  for h in "$a" "$b"; do
    STNODEFAULTFOLDER=1 STNOUPGRADE=1 syncthing serve --home "$h" --no-browser --no-restart \
      --logfile="$h/log.txt" > "$h/serve.out" 2>&1 &
    PIDS+=($!)
  done
  for h in "$a" "$b"; do
    for _ in $(seq 600); do st_api "$h" GET /rest/system/ping > /dev/null 2>&1 && break; sleep 0.1; done
  done
  # Wait for the two to connect.
  for _ in $(seq 600); do
    st_api "$a" GET /rest/system/connections | python3 -c 'import json,sys; c=json.load(sys.stdin)["connections"]; sys.exit(0 if any(v["connected"] for v in c.values()) else 1)' && break
    sleep 0.1
  done
}
st_counters() {  # home: in + out bytes over its connections
  st_api "$1" GET /rest/system/connections | python3 -c 'import json,sys; t=json.load(sys.stdin)["total"]; print(t["inBytesTotal"] + t["outBytesTotal"])'
}
st_seq() { st_api "$1" GET "/rest/db/status?folder=bench" | python3 -c 'import json,sys; print(json.load(sys.stdin)["sequence"])'; }
# Until the destination has applied at least N more items (its sequence counts each file or
# folder it changed) and needs nothing more.
st_wait_synced() {  # home-b sequence-before N
  for _ in $(seq $((TIMEOUT * 20))); do
    if st_api "$1" GET "/rest/db/status?folder=bench" | python3 -c 'import json,sys; s=json.load(sys.stdin); sys.exit(0 if s["state"] == "idle" and s["needTotalItems"] == 0 and s["sequence"] >= int(sys.argv[1]) + int(sys.argv[2]) else 1)' "$2" "$3"; then
      return 0
    fi
    sleep 0.05
  done
  echo "syncthing did not finish" >&2; exit 1
}
st_sync() {  # kind pass items (the instances of the kind run already; the source folder paused until the first)
  local a="$WORK/st-$1-a" b="$WORK/st-$1-b" b0 t0 t1 b1 c0 c1 s0
  s0=$(st_seq "$b")
  b0=$(lo_bytes); c0=$(st_counters "$a"); t0=$(now)
  if [ "$2" = first ]; then
    curl -sf -X PATCH -H "X-API-Key: bench-$(basename "$a")" -H "Content-Type: application/json" \
      -d '{"paused": false}' "http://$(cat "$a/gui")/rest/config/folders/bench" > /dev/null
  fi
  for _ in $(seq 600); do st_api "$a" POST "/rest/db/scan?folder=bench" > /dev/null 2>&1 && break; sleep 0.05; done
  st_wait_synced "$b" "$s0" "$3"
  t1=$(now); b1=$(lo_bytes); c1=$(st_counters "$a")
  record "$1 syncthing $2 $(echo "$t1 - $t0" | bc) $((b1 - b0)) $((c1 - c0))"
}

# ---------------------------------------------------------------- runs
for kind in tree large; do
  for t in $TOOLS; do
    dest="$WORK/dst-$t-$kind"
    mkdir -p "$dest"
    echo "$kind: $t, first copy ..." >&2
    case $t in
      vorna) vorna_sync "$kind" first "$WORK/src/$kind" "$dest"; check_same "$WORK/src/$kind" "$dest/$kind" ;;
      vorna-base) vorna_sync "$kind" first "$WORK/src/$kind" "$dest" vorna-base "$BASE_TOOL"; check_same "$WORK/src/$kind" "$dest/$kind" ;;
      rsync) rsync_sync "$kind" first "$WORK/src/$kind" "$dest"; check_same "$WORK/src/$kind" "$dest" ;;
      syncthing) st_setup "$kind" "$WORK/src/$kind" "$dest"
        st_sync "$kind" first "$(find "$WORK/src/$kind" -mindepth 1 -not -path "*/.stfolder*" | wc -l)"; check_same "$WORK/src/$kind" "$dest" ;;
    esac
  done
done
for round in $(seq "$ROUNDS"); do
echo "changing the source (round $round of $ROUNDS) ..." >&2
changed=$(change_data)
echo "$changed files rewritten, $CHANGE_KIB KiB of the large file" >&2
sync  # the changed data on disk for every tool alike
for kind in tree large; do
  for t in $TOOLS; do
    dest="$WORK/dst-$t-$kind"
    echo "$kind: $t, update ..." >&2
    case $t in
      vorna) vorna_sync "$kind" update "$WORK/src/$kind" "$dest"; check_same "$WORK/src/$kind" "$dest/$kind" ;;
      vorna-base) vorna_sync "$kind" update "$WORK/src/$kind" "$dest" vorna-base "$BASE_TOOL"; check_same "$WORK/src/$kind" "$dest/$kind" ;;
      rsync) rsync_sync "$kind" update "$WORK/src/$kind" "$dest"; check_same "$WORK/src/$kind" "$dest" ;;
      syncthing) st_sync "$kind" update "$([ "$kind" = tree ] && echo "$changed" || echo 1)"; check_same "$WORK/src/$kind" "$dest" ;;
    esac
  done
done
done

# ---------------------------------------------------------------- report
python3 - "$RESULTS" "$changed" "$CHANGE_KIB" "$FILES" "$LARGE_MIB" <<'EOF'
import sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
changed, change_kib, files, large_mib = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
print(f"{'set':<6} {'tool':<10} {'run':<7} {'seconds':>9} {'wire bytes':>14} {'tool bytes':>14}")
for kind, tool, run, secs, wire, own in rows:
    print(f"{kind:<6} {tool:<10} {run:<7} {float(secs):>9.2f} {int(wire):>14,} {int(own):>14,}")
def median(v):
    v = sorted(v)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2
groups = {}
for r in rows:
    groups.setdefault((r[0], r[1], r[2]), []).append(r)
get = {k: (median([float(r[3]) for r in g]), median([int(r[4]) for r in g])) for k, g in groups.items()}
print()
print(f"tree: {files} files, {changed} rewritten; large: {large_mib} MiB, {change_kib} KiB changed in the middle")
own = {k: median([int(r[5]) for r in g]) for k, g in groups.items()}
if any(len(g) > 1 for g in groups.values()):
    print("medians over the rounds:")
    for (kind, tool, run), (secs, wire) in get.items():
        if run == "update":
            print(f"  {kind:<6} {tool:<10} {secs:>9.2f} s {int(wire):>14,} bytes")
for name in ("vorna-base", "vorna"):
    v, r = get.get(("tree", name, "update")), get.get(("tree", "rsync", "update"))
    if v and r:
        print(f"tree update: {name} {v[0]:.2f} s vs rsync {r[0]:.2f} s (goal: at most rsync's) -> {'met' if v[0] <= r[0] else 'MISSED'}; "
              f"bytes {v[1] / r[1]:.2f}x rsync's (goal: at most 2x) -> {'met' if v[1] <= 2 * r[1] else 'MISSED'}")
    v = get.get(("large", name, "update"))
    if v:
        chunk = 4 << 20
        regions = 1
        limit = 1.01 * chunk * regions
        p = int(own[("large", name, "update")])
        print(f"large update ({name}): one chunk per changed region is {chunk * regions:,} bytes (goal: at most {limit:,.0f}); "
              f"file bytes {p:,} -> {'met' if p <= limit else 'MISSED'}; on the wire {v[1]:,} "
              f"({(v[1] / (chunk * regions) - 1) * 100:+.1f} %) -> {'met' if v[1] <= limit else 'MISSED'}")
EOF
