#!/usr/bin/env bash
# One transfer by code between two vorna-transfer processes on loopback, data on tmpfs:
# CPU-seconds per GiB and peak RSS of each side, for one large file and for many small files,
# runs on and off. The receiver's figures are set against the sender's of the same run.
#
#   bench/transfer/run.sh [BUILD_DIR]      (default build/rel)
#   SIZE_MIB=4096 SMALL_COUNT=20000 SMALL_KIB=4 TRANSPORT=auto|quic|https ROUNDS=1 TIMEOUT=3600
#   CASES="large small-on small-off" (the cases to run)  RECV_WRAP="heaptrack -o FILE" (put
#   before the receiving tool, for a heap profile; its figures then include the wrapper)
#   SEND_WRAP (the same before the sending tool)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build/rel}
TOOL="$BUILD/tools/vorna-transfer/vorna-transfer"
SIZE_MIB=${SIZE_MIB:-4096}
SMALL_COUNT=${SMALL_COUNT:-20000}
SMALL_KIB=${SMALL_KIB:-4}
# The tool's own default road; https measures the TLS-over-TCP lanes alone.
TRANSPORT=${TRANSPORT:-auto}
ROUNDS=${ROUNDS:-1}
TIMEOUT=${TIMEOUT:-3600}
CASES=${CASES:-large small-on small-off}
RECV_WRAP=${RECV_WRAP:-}
SEND_WRAP=${SEND_WRAP:-}
[ -x "$TOOL" ] || { echo "no $TOOL (build the vorna-transfer target)" >&2; exit 2; }

WORK=$(mktemp -d /dev/shm/vorna-bench-transfer.XXXXXX)
SIGNAL_PID=
cleanup() {
  [ -n "$SIGNAL_PID" ] && kill "$SIGNAL_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Runs a command, its output to a file; prints "cpu_seconds maxrss_kib wall_seconds exit".
cat > "$WORK/measure.py" <<'EOF'
import os, subprocess, sys, time
out = open(sys.argv[1], "w")
t0 = time.monotonic()
p = subprocess.Popen(sys.argv[2:], stdout=out, stderr=subprocess.STDOUT)
_, status, ru = os.wait4(p.pid, 0)
print(f"{ru.ru_utime + ru.ru_stime:.3f} {ru.ru_maxrss} {time.monotonic() - t0:.3f} {os.waitstatus_to_exitcode(status)}")
EOF

node tools/testservers/signal-server.mjs 0 > "$WORK/signal.out" 2>&1 &
SIGNAL_PID=$!
for _ in $(seq 200); do grep -q '^listening ' "$WORK/signal.out" 2>/dev/null && break; sleep 0.05; done
PORT=$(awk '/^listening /{print $2; exit}' "$WORK/signal.out")
[ -n "$PORT" ] || { echo "the signaling server did not start" >&2; cat "$WORK/signal.out" >&2; exit 1; }
URL="ws://127.0.0.1:$PORT/ws"
export VORNA_STUN_URL=stun:127.0.0.1:9 VORNA_TURN_URL=

echo "making the data in $WORK ..." >&2
mkdir -p "$WORK/large" "$WORK/small"
case " $CASES " in *" large "*) head -c $((SIZE_MIB << 20)) /dev/urandom > "$WORK/large/big.bin" ;; esac
python3 bench/transfer/helpers.py smalltree "$WORK/small" "$SMALL_COUNT" "$SMALL_KIB"

n=0
one_run() {  # label source-dir runs(0|1)
  local label=$1 src=$2 runs=$3
  n=$((n + 1))
  local code="BENCH-$$-$n" dest="$WORK/dest-$n"
  mkdir -p "$dest"
  # shellcheck disable=SC2086
  VORNA_RUNS=$runs python3 "$WORK/measure.py" "$WORK/send-$n.out" \
    $SEND_WRAP "$TOOL" send --signal "$URL" --code "$code" --sas any --timeout "$TIMEOUT" --transport "$TRANSPORT" --compress none "$src" \
    > "$WORK/send-$n.m" &
  local spid=$!
  for _ in $(seq 400); do grep -q '^code ' "$WORK/send-$n.out" 2>/dev/null && break; sleep 0.05; done
  # shellcheck disable=SC2086
  VORNA_RUNS=$runs python3 "$WORK/measure.py" "$WORK/recv-$n.out" \
    $RECV_WRAP "$TOOL" receive --signal "$URL" --sas any --timeout "$TIMEOUT" --transport "$TRANSPORT" "$code" "$dest" > "$WORK/recv-$n.m"
  wait "$spid" || true
  read -r scpu srss swall sexit < "$WORK/send-$n.m"
  read -r rcpu rrss rwall rexit < "$WORK/recv-$n.m"
  if [ "$sexit" != 0 ] || [ "$rexit" != 0 ]; then
    echo "$label: failed (send exit $sexit, receive exit $rexit)" >&2
    tail -n 5 "$WORK/send-$n.out" "$WORK/recv-$n.out" >&2
    return
  fi
  diff -rq "$src" "$dest/$(basename "$src")" > /dev/null || echo "$label: the trees differ" >&2
  python3 - "$label" "$src" "$scpu" "$srss" "$rcpu" "$rrss" "$rwall" "$WORK/recv-$n.out" <<'EOF'
import os, sys
label, src = sys.argv[1], sys.argv[2]
scpu, srss, rcpu, rrss, wall = float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7])
total = files = 0
for d, _, fs in os.walk(src):
    for f in fs:
        total += os.path.getsize(os.path.join(d, f)); files += 1
gib = total / 2**30
stats = [l.strip() for l in open(sys.argv[8]) if l.startswith("stats ")]
print(f"{label:<26} {files:>6} files {total / 2**20:>9.1f} MiB  wall {wall:7.2f} s  {total / 2**20 / wall:8.1f} MiB/s  {files / wall:8.0f} files/s")
print(f"{'':<26} send CPU {scpu / gib:7.2f} s/GiB  RSS {srss / 1024:7.1f} MiB | receive CPU {rcpu / gib:7.2f} s/GiB  RSS {rrss / 1024:7.1f} MiB | receive/send CPU {rcpu / max(scpu, 1e-9):.2f}")
if stats: print(f"{'':<26} {stats[-1]}")
EOF
  rm -rf "$dest"
}

echo "transport $TRANSPORT, VORNA_STREAMS=${VORNA_STREAMS:-default}, $ROUNDS round(s)"
for r in $(seq "$ROUNDS"); do
  for c in $CASES; do
    case $c in
      large) one_run "large, runs on" "$WORK/large" 1 ;;
      small-on) one_run "small, runs on" "$WORK/small" 1 ;;
      small-off) one_run "small, runs off" "$WORK/small" 0 ;;
      *) echo "unknown case $c" >&2; exit 2 ;;
    esac
  done
done
