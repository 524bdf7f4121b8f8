#!/usr/bin/env bash
# Runs the whole suite as scripts/test.sh does (build, unit tests, fuzz runs) while stress-ng
# keeps every core busy, and reports the tests that failed. A test that passes only on an idle
# machine fails here.
#
#   bash scripts/test-under-load.sh [-n RUNS] [-- CTEST_ARGS...]
#
#   -n RUNS        run the suite RUNS times in a row (default 1); every run is reported
#   -- CTEST_ARGS  instead of scripts/test.sh, run only ctest on the existing build/asan with
#                  these arguments (e.g. -R 'Lanes\.' --repeat until-fail:20 -j 8)
#
# Logs go to build/under-load/run-N.log. Exit status 0 when every run passed.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=1
while (($#)); do
  case "$1" in
    -n) runs="$2"; shift 2 ;;
    --) shift; break ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test-under-load: unknown option $1" >&2; exit 2 ;;
  esac
done
ctest_args=("$@")
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "test-under-load: -n needs a positive count" >&2; exit 2; }

bash scripts/setup.sh  # stress-ng is one of the packages
logs=build/under-load
mkdir -p "$logs"

# The hog: one CPU worker per core, in a process group of its own so that all of it goes.
cores=$(nproc)
setsid stress-ng --cpu "$cores" --cpu-method matrixprod --timeout 0 >"$logs/stress-ng.log" 2>&1 &
hog=$!
stop_hog() {
  kill -TERM -- "-$hog" 2>/dev/null || true
  wait "$hog" 2>/dev/null || true
}
trap stop_hog EXIT
trap 'exit 130' INT TERM
sleep 1
kill -0 "$hog" 2>/dev/null || { echo "test-under-load: stress-ng did not start" >&2; cat "$logs/stress-ng.log" >&2; exit 1; }
echo "test-under-load: stress-ng --cpu $cores running (pid $hog)"

failed_runs=0
for ((i = 1; i <= runs; i++)); do
  log="$logs/run-$i.log"
  start=$(date +%s)
  if ((${#ctest_args[@]})); then
    cmd=(env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
         ctest --test-dir build/asan --output-on-failure --timeout 600 "${ctest_args[@]}")
  else
    cmd=(bash scripts/test.sh)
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
