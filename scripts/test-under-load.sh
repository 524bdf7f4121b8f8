#!/usr/bin/env bash
# Runs the whole suite as scripts/test.sh does (build, unit tests, fuzz runs) while stress-ng
# keeps every core busy, and reports the tests that failed. A test that passes only on an idle
# machine fails here.
#
#   bash scripts/test-under-load.sh [-n RUNS] [-c CORES] [-s WORKERS] [-f] [-- CTEST_ARGS...]
#
#   -n RUNS        run the suite RUNS times in a row (default 1); every run is reported
#   -c CORES       pin the suite and the hog to the first CORES processors (as a CI machine of
#                  that size: the suite then runs with -j CORES)
#   -s WORKERS     stress-ng CPU workers (default: one per processor the hog may use)
#   -f             forget ctest's cost data before each run, so tests start in listed order as
#                  on a fresh clone
#   -- CTEST_ARGS  instead of scripts/test.sh, run only ctest on the existing build/asan with
#                  these arguments (e.g. -R 'Lanes\.' --repeat until-fail:20 -j 8)
#
# Logs go to build/under-load/run-N.log. Exit status 0 when every run passed.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=1
cores=""
workers=""
fresh=0
while (($#)); do
  case "$1" in
    -n) runs="$2"; shift 2 ;;
    -c) cores="$2"; shift 2 ;;
    -s) workers="$2"; shift 2 ;;
    -f) fresh=1; shift ;;
    --) shift; break ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test-under-load: unknown option $1" >&2; exit 2 ;;
  esac
done
ctest_args=("$@")
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "test-under-load: -n needs a positive count" >&2; exit 2; }
[[ -z "$cores" || "$cores" =~ ^[1-9][0-9]*$ ]] || { echo "test-under-load: -c needs a positive count" >&2; exit 2; }
[[ -z "$workers" || "$workers" =~ ^[1-9][0-9]*$ ]] || { echo "test-under-load: -s needs a positive count" >&2; exit 2; }
pin=()
if [[ -n "$cores" ]]; then
  ((cores <= $(nproc))) || { echo "test-under-load: only $(nproc) processors here" >&2; exit 2; }
  pin=(taskset -c "0-$((cores - 1))")
fi

bash scripts/setup.sh  # stress-ng is one of the packages
logs=build/under-load
mkdir -p "$logs"

# The hog: one CPU worker per core, in a process group of its own so that all of it goes.
workers=${workers:-${cores:-$(nproc)}}
setsid "${pin[@]}" stress-ng --cpu "$workers" --cpu-method matrixprod --timeout 0 >"$logs/stress-ng.log" 2>&1 &
hog=$!
stop_hog() {
  kill -TERM -- "-$hog" 2>/dev/null || true
  wait "$hog" 2>/dev/null || true
}
trap stop_hog EXIT
trap 'exit 130' INT TERM
sleep 1
kill -0 "$hog" 2>/dev/null || { echo "test-under-load: stress-ng did not start" >&2; cat "$logs/stress-ng.log" >&2; exit 1; }
echo "test-under-load: stress-ng --cpu $workers running (pid $hog)${cores:+, suite and hog on processors 0-$((cores - 1))}"

failed_runs=0
for ((i = 1; i <= runs; i++)); do
  log="$logs/run-$i.log"
  ((fresh)) && rm -f build/asan/Testing/Temporary/CTestCostData.txt
  start=$(date +%s)
  if ((${#ctest_args[@]})); then
    cmd=("${pin[@]}" env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
         ctest --test-dir build/asan --output-on-failure --timeout 600 "${ctest_args[@]}")
  else
    cmd=("${pin[@]}" bash scripts/test.sh)
  fi
  set +e
  "${cmd[@]}" >"$log" 2>&1
  rc=$?
  set -e
  took=$(($(date +%s) - start))
  summary=$(grep -E '^[0-9]+% tests passed' "$log" | tr '\n' ';' || true)
  if ((rc == 0)); then
    echo "run $i/$runs: passed in ${took} s (${summary%;})"
  else
    failed_runs=$((failed_runs + 1))
    echo "run $i/$runs: FAILED (status $rc) after ${took} s (${summary%;}); log: $log"
    # ctest's list of failures, or the tail of the log when the build itself failed.
    if grep -q 'The following tests FAILED' "$log"; then
      sed -n '/The following tests FAILED/,/^Errors while running CTest/p' "$log" | sed '1d;$d'
    else
      tail -n 20 "$log"
    fi
  fi
done

if ((failed_runs)); then
  echo "test-under-load: $failed_runs of $runs runs failed"
  exit 1
fi
echo "test-under-load: all $runs runs passed"
