#!/bin/bash
# The main command's table on a small fake suite (fake_program): the rows in
# the suite's order with their results and seconds, the programs' verdicts
# judged from their subtests' runs, a run ended by the time bound, the
# totals line, the closing sentence and the exit status; and on one CPU,
# where the runs go one at a time, the order they start in: the subtest
# named "first" before all, the one named "last" after all.
#   run_suite_check.sh RUN_SUITE FAKE_PROGRAM
set -u
run_suite=$1 fake=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/tests"
for p in split hang stuck skips simple abort ordered; do
    cp "$fake" "$dir/tests/$p"
done
cat >"$dir/suite.list" <<'LIST'
# program  expected end (split: its first failure's status)
split      exit:99
hang       exit:0
stuck      exit:0
skips      exit:77
simple     exit:0
abort      signal:ABRT,whole
ordered    exit:0,first=early,last=late
LIST

export FAKE_LOG=$dir/log FAKE_TOKEN=$$.$RANDOM
out=$(SUITE_LIST=$dir/suite.list BUILD_DIR=$dir SUITE_NO_BUILD=1 SUITE_TIME_BOUND=2 \
      "$run_suite" 2>&1)
status=$?

failed=0
fail() { echo "FAILED: $*"; failed=1; }

# Every row, in order, fields separated by single spaces. A wall time is any
# seconds figure; a subtest's own seconds are the program's, as it gave them.
wall='[0-9]+\.[0-9]{3}'
expected=(
    "PROGRAM SUBTEST RESULT SECONDS VERDICT"
    "split pass SUCCESS 0.250"
    "split skip SKIP $wall"
    "split fail FAIL 0.125"
    "split fail3 FAIL 0.002"
    "split \(program\) exit:99 $wall ok"
    "hang quick SUCCESS 0.001"
    "hang hang TIMEOUT $wall"
    "hang \(program\) exit:78 $wall FAIL \(expected exit:0\)"
    "stuck \(program\) timeout $wall FAIL \(expected exit:0\)"
    "skips a SKIP 0.000"
    "skips b SKIP 0.000"
    "skips \(program\) exit:77 $wall ok"
    "simple \(program\) exit:0 $wall ok"
    "abort A SUCCESS 0.000"
    "abort \(program\) signal:ABRT $wall ok"
    "ordered late SUCCESS 0.500"
    "ordered mid SUCCESS 0.500"
    "ordered early SUCCESS 0.500"
    "ordered \(program\) exit:0 $wall ok"
    ""
    "7 passed, 4 failed, 3 skipped"
    "2 program\(s\) did not end as expected"
)
mapfile -t got < <(echo "$out" | tr -s ' ')
[ "${#got[@]}" -eq "${#expected[@]}" ] || fail "${#got[@]} lines, expected ${#expected[@]}"
for k in "${!expected[@]}"; do
    [[ "${got[$k]:-}" =~ ^${expected[$k]}$ ]] || fail "line $((k + 1)): '${got[$k]:-}' is not '${expected[$k]}'"
done
[ "$status" -eq 1 ] || fail "exit status $status, expected 1"

# The bound ended the hung runs after about its 2 s, and nothing of them is
# left.
for r in "hang hang" "stuck (program)"; do
    secs=$(echo "$out" | awk -v r="$r" '$1 " " $2 == r { print $4 }')
    awk -v s="${secs:-0}" 'BEGIN { exit !(s >= 2 && s < 12) }' || fail "$r took '$secs' s"
done
for f in /proc/[0-9]*/cmdline; do
    read -r -d '' arg0 2>/dev/null <"$f" || true
    [ "${arg0:-}" = "fake-hang-$FAKE_TOKEN" ] && fail "a hung run is still running: $f"
done

# "late" started after every other run had ended.
awk '$1 == "start" && $2 == "ordered" && $3 == "late" { late = NR }
     $1 == "end" && !($2 == "ordered" && $3 == "late") { last_end = NR }
     END { exit !(late > last_end) }' "$FAKE_LOG" || fail "late started before the others ended"

# One CPU: the runs start one at a time, "first" first, "last" last, the
# others in the suite's order.
: >"$FAKE_LOG"
SUITE_LIST=$dir/suite.list BUILD_DIR=$dir SUITE_NO_BUILD=1 SUITE_TIME_BOUND=2 \
    taskset -c 0 "$run_suite" >/dev/null 2>&1
order=$(awk '$1 == "start" { printf "%s%s%s", sep, $2, ($3 == "" ? "" : "/" $3); sep = " " }' "$FAKE_LOG")
want="ordered/early split/pass split/skip split/fail split/fail3 hang/quick hang/hang stuck skips/a skips/b simple abort ordered/mid ordered/late"
[ "$order" = "$want" ] || fail "on one CPU the runs started as '$order', not '$want'"

if [ "$failed" -ne 0 ]; then
    echo "--- the table:"
    echo "$out"
    echo "--- the runs' log:"
    cat "$FAKE_LOG"
    exit 1
fi
echo "$out"
