#!/bin/sh
# The runner: exit status passed on, the report, a fault switched on, and two
# runs in parallel that do not see each other.
set -u
emu=$1
check=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$emu" run -- sh -c 'exit 7'; [ $? -eq 7 ] || fail "exit status not passed on"
"$emu" run -- sh -c 'kill -TERM $$'; [ $? -eq 143 ] || fail "signal status not 128+N"
"$emu" run --fault no-such-fault -- true 2>/dev/null && fail "unknown fault accepted"

# Standard input that is empty never reads as end-of-file under the runner.
out=$("$emu" run -- sh -c 'if timeout 1 head -c1 >/dev/null; then echo eof; else echo blocked; fi' </dev/null)
[ "$out" = blocked ] || fail "empty stdin was not replaced ($out)"

# The report: state left behind and counters.
"$emu" run --report "$tmp/r.json" -- sh -c 'echo 0x400000ff > /sys/kernel/debug/dri/0/zq70_ring_stop; echo "<6>x" > /dev/kmsg; rtcwake -s 30 -m mem' || fail "report run"
grep -q '"ring_stop": "0x400000ff"' "$tmp/r.json" || fail "ring stop not reported"
grep -q '"suspends": 1' "$tmp/r.json" || fail "suspend not counted"
grep -q '"kmsg_user_records": 1' "$tmp/r.json" || fail "kmsg record not counted"

# A fault: a kernel warning inside the window a reader opens with SEEK_END.
"$emu" run --fault kernel-warning=boom --report "$tmp/f.json" -- "$check" --gtest_filter=Kmsg.* >/dev/null && fail "kernel-warning fault not seen by the kernel-log check"
grep -q '"kernel-warning"' "$tmp/f.json" || fail "fault not in the report"

# Two machines in parallel do not share state.
"$emu" run -- sh -c 'echo 0x00000001 > /sys/kernel/debug/dri/0/zq70_ring_stop; sleep 2; cat /sys/kernel/debug/dri/0/zq70_ring_stop' > "$tmp/a" &
sleep 0.5
"$emu" run -- cat /sys/kernel/debug/dri/0/zq70_ring_stop > "$tmp/b"
wait
[ "$(cat "$tmp/a")" = 0x00000001 ] || fail "run A lost its state"
[ "$(cat "$tmp/b")" = 0x00000000 ] || fail "run B saw run A's state"

# Machine descriptions: another driver's node in front of ours.
cat > "$tmp/m.json" <<'JSON'
{"name": "other-first", "drm": {"cards": [{"index": 0, "driver": "vgem", "render": false}, {"index": 1}]}}
JSON
"$emu" run --machine "$tmp/m.json" -- sh -c 'test -e /dev/dri/card0 && test -e /dev/dri/card1 && test -e /dev/dri/renderD129 && test -e /sys/kernel/debug/dri/1/zq70_error_state && ! test -e /sys/kernel/debug/dri/0/zq70_error_state' || fail "machine description not applied"
# What the command leaves behind does not outlive the run.
# (durations unique to this run, so that parallel runs do not see each other's)
"$emu" run -- sh -c "sleep 299.7$$ & echo \$! > $tmp/pid; (sleep 299.8$$ &) ; exit 3"; [ $? -eq 3 ] || fail "exit status with leftovers"
left=$(cat "$tmp/pid")
[ -n "$left" ] || fail "no leftover pid recorded"
kill -0 "$left" 2>/dev/null && fail "a process the command left behind outlived the run"
pgrep -f "^sleep 299.8$$\$" >/dev/null && fail "a grandchild the command left behind outlived the run"
echo "runner checks passed"
