#!/bin/sh
# The runner: exit status passed on, set-up errors, commands that cannot run,
# the report, a fault switched on, two runs in parallel that do not see each
# other, and no process of a run outliving it.
set -u
emu=$1
check=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$emu" run -- sh -c 'exit 7'; [ $? -eq 7 ] || fail "exit status not passed on"
"$emu" run -- sh -c 'kill -TERM $$'; [ $? -eq 143 ] || fail "signal status not 128+N"
# Set-up errors end the run before its command, with status 125 and a
# message that names what is wrong.
expect_setup_error() { # message, runner arguments...
	want=$1
	shift
	"$emu" run "$@" -- touch "$tmp/ran" 2>"$tmp/err"
	st=$?
	[ $st -eq 125 ] || fail "$* gave $st, not 125"
	[ ! -e "$tmp/ran" ] || fail "$*: the command ran"
	grep -qF "$want" "$tmp/err" || fail "$*: no \"$want\" in: $(cat "$tmp/err")"
}
expect_setup_error "unknown fault no-such-fault" --fault no-such-fault
expect_setup_error "bad argument \"x\"" --fault mmap-gtt-refused=x
printf '{"gpu": {"gtt_sise": 4096}}' >"$tmp/typo.json"
expect_setup_error "unknown key gpu.gtt_sise" --machine "$tmp/typo.json"
printf '{"timing": {"latency_us": "soon"}}' >"$tmp/type.json"
expect_setup_error "timing.latency_us: expected an integer" --machine "$tmp/type.json"
printf '{"power": {"pc8_entry_latency_ms": 9223372036854775807}}' >"$tmp/latency.json"
expect_setup_error "power.pc8_entry_latency_ms: out of range" --machine "$tmp/latency.json"
expect_setup_error "bad argument \"999999999999999999\"" --fault busy-during-resume=999999999999999999
printf '{"gpu": {"gtt_size": "0x1000000"}}' >"$tmp/aperture.json"
expect_setup_error "gpu.aperture_size: larger than gtt_size" --machine "$tmp/aperture.json"
expect_setup_error "cannot write report $tmp/no/r.json" --report "$tmp/no/r.json"
# Each step of the set-up, failing, takes the machine down (its engines,
# server and filesystem already started) and ends the run at once.
for step in sysfs dev server resources; do
	export ZQ70_EMU_FAIL_SETUP=$step
	expect_setup_error "set-up step $step failed"
done
unset ZQ70_EMU_FAIL_SETUP
# A host whose FUSE device does not work.
if unshare -m --propagation private true 2>/dev/null; then
	timeout 20 unshare -m --propagation private sh -c "mount --bind /dev/null /dev/fuse && exec '$emu' run -- touch '$tmp/ran'" 2>"$tmp/err"
	st=$?
	[ $st -eq 125 ] || fail "a broken FUSE device gave $st, not 125"
	[ ! -e "$tmp/ran" ] || fail "the command ran without a /sys"
else
	echo "SKIP: a broken FUSE device (no unshare)"
fi

# A command that cannot be run: why, and the shell's statuses.
"$emu" run -- "$tmp/no-such-program" 2>"$tmp/err"; st=$?
[ $st -eq 127 ] || fail "a missing command gave $st, not 127"
grep -qxF "zq70-emu: cannot run $tmp/no-such-program: No such file or directory" "$tmp/err" || fail "missing command: $(cat "$tmp/err")"
printf 'not a program\n' >"$tmp/plain"
"$emu" run -- "$tmp/plain" 2>"$tmp/err"; st=$?
[ $st -eq 126 ] || fail "a command that cannot be executed gave $st, not 126"
grep -qxF "zq70-emu: cannot run $tmp/plain: Permission denied" "$tmp/err" || fail "unexecutable command: $(cat "$tmp/err")"

# A SIGTERM that comes while the machine is still being set up, or as the
# command starts, still reaches the command, and the run ends with its
# report. (Before zq70-emu holds it, a signal ends it as it would any
# program: the signal goes once the runner's status shows it held.)
held() { # pid, "SigBlk" or "SigCgt": SIGTERM is blocked, or caught
	mask=$(sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status" 2>/dev/null)
	[ -n "$mask" ] && [ $((0x$mask & 0x4000)) -ne 0 ]
}
# At once while it is held during the set-up, and a little later.
for delay in 0 0.002 0.02; do
	rm -f "$tmp/early.json"
	"$emu" run --report "$tmp/early.json" -- sleep 30 &
	runner=$!
	i=0
	while ! held "$runner" SigBlk && ! { [ "$delay" != 0 ] && held "$runner" SigCgt; } && [ $i -lt 2000 ]; do
		i=$((i + 1))
	done
	sleep $delay
	kill -TERM "$runner"
	wait "$runner"
	st=$?
	[ $st -eq 143 ] || fail "a SIGTERM $delay s after the start gave $st, not 143"
	grep -q '"exit_status": 143' "$tmp/early.json" || fail "no report after a SIGTERM $delay s after the start"
done

# A runner killed outright takes its whole run with it.
"$emu" run -- sh -c "sleep 298.1$$ & exec sleep 298.2$$" &
runner=$!
i=0
while ! pgrep -f "^sleep 298.2$$\$" >/dev/null && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
kill -KILL "$runner"
wait "$runner" 2>/dev/null
i=0
while pgrep -f "^sleep 298.[12]$$\$" >/dev/null && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
pgrep -f "^sleep 298.[12]$$\$" >/dev/null && fail "the run outlived its runner killed by SIGKILL"

# Standard input that is empty never reads as end-of-file under the runner.
out=$("$emu" run -- sh -c 'if timeout 1 head -c1 >/dev/null; then echo eof; else echo blocked; fi' </dev/null)
[ "$out" = blocked ] || fail "empty stdin was not replaced ($out)"

# The report: state left behind and counters.
"$emu" run --report "$tmp/r.json" -- sh -c 'echo 0x400000ff > /sys/kernel/debug/dri/0/zq70_ring_stop; echo "<6>x" > /dev/kmsg; rtcwake -s 30 -m mem' || fail "report run"
grep -q '"ring_stop": "0x400000ff"' "$tmp/r.json" || fail "ring stop not reported"
grep -q '"suspends": 1' "$tmp/r.json" || fail "suspend not counted"
grep -q '"kmsg_user_records": 1' "$tmp/r.json" || fail "kmsg record not counted"
grep -q '"console_mode": "text"' "$tmp/r.json" || fail "the console did not start in text mode"

# The console's mode at the end of a run, for checks that a program put it
# back; under the fault its requests fail.
if command -v python3 >/dev/null 2>&1; then
	console='import fcntl, os; fd = os.open("/dev/tty0", os.O_RDONLY); fcntl.ioctl(fd, 0x4B3A, 1)'
	"$emu" run --report "$tmp/c.json" -- python3 -c "$console" || fail "console run"
	grep -q '"console_mode": "graphics"' "$tmp/c.json" || fail "the console's mode is not in the report"
	grep -q '"console_mode_sets": 1' "$tmp/c.json" || fail "the console's switch not counted"
	"$emu" run --fault console-ioctls-fail --report "$tmp/c.json" -- python3 -c "$console" 2>/dev/null && fail "a failing console switch succeeded"
	grep -q '"console_mode": "text"' "$tmp/c.json" || fail "a failed console switch changed the mode"
else
	echo "SKIP: the console's mode (no python3)"
fi

# The report's DRM files: what is open when the run ends. A file normally
# closes with its last process; one whose descriptor was passed out to a
# holder outside the run is still open then, and the report shows it (minor,
# pid, handles, master) and its objects. Another file, left open by a
# process that exited, is gone.
if command -v python3 >/dev/null 2>&1; then
	python3 - "$tmp" >"$tmp/holder.out" 2>&1 <<'PY' &
import os, socket, sys, time
tmp = sys.argv[1]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(tmp + "/hold.sock")
s.listen(1)
s.settimeout(60)
c, _ = s.accept()
msg, fds, flags, addr = socket.recv_fds(c, 16, 4)
print("held", len(fds), flush=True)
deadline = time.time() + 60
while not os.path.exists(tmp + "/release") and time.time() < deadline:
    time.sleep(0.05)
PY
	holder=$!
	i=0
	while [ ! -S "$tmp/hold.sock" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
	"$emu" run --report "$tmp/files.json" -- python3 - "$tmp" <<'PY' || fail "report files run"
import fcntl, os, socket, struct, sys
tmp = sys.argv[1]
def create(fd):
    rec = bytearray(struct.pack("QII", 4096, 0, 0))
    fcntl.ioctl(fd, 0xc010645b, rec)
    return struct.unpack("QII", rec)[1]
card = os.open("/dev/dri/card0", os.O_RDWR)
handles = [create(card) for _ in range(3)]
fcntl.ioctl(card, 0x40086409, struct.pack("II", handles[0], 0))  # GEM_CLOSE
render = os.open("/dev/dri/renderD128", os.O_RDWR)
create(render)
c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
c.connect(tmp + "/hold.sock")
socket.send_fds(c, [b"x"], [card])
with open(tmp + "/pid", "w") as f:
    f.write(str(os.getpid()))
PY
	touch "$tmp/release"
	wait "$holder"
	grep -q "held 1" "$tmp/holder.out" || fail "the holder got no descriptor ($(cat "$tmp/holder.out"))"
	python3 - "$tmp/files.json" "$(cat "$tmp/pid")" <<'PY' || fail "report's DRM files wrong: $(cat "$tmp/files.json")"
import json, sys
r = json.load(open(sys.argv[1]))
want = [{"minor": 0, "pid": int(sys.argv[2]), "handles": 2, "master": True}]
sys.exit(0 if r["drm_files"] == want and r["live_objects"] == 2 else 1)
PY
	# A run whose files all close with their processes leaves none.
	"$emu" run --report "$tmp/closed.json" -- python3 -c '
import fcntl, os, struct
fd = os.open("/dev/dri/card0", os.O_RDWR)
fcntl.ioctl(fd, 0xc010645b, bytearray(struct.pack("QII", 4096, 0, 0)))' || fail "closed-files run"
	grep -q '"drm_files": \[\]' "$tmp/closed.json" || fail "a closed file in the report"
	grep -q '"live_objects": 0' "$tmp/closed.json" || fail "objects of closed files in the report"
else
	echo "SKIP: the report's DRM files (no python3)"
fi

# A raw open of the kernel log past the shim writes only the machine's plain
# file: the line never reaches the host's log.
probe="zq70-emu raw kmsg probe $$-$(date +%s%N)"
EMU_KMSG_PROBE="$probe" "$emu" run -- "$check" --gtest_filter=Isolation.RawKmsg* >"$tmp/raw.out" 2>&1 || fail "raw kmsg check: $(cat "$tmp/raw.out")"
if dmesg >/dev/null 2>&1; then
	dmesg | grep -qF "$probe" && fail "a raw write to /dev/kmsg reached the host's kernel log"
else
	echo "SKIP: the host's kernel log is not readable here"
fi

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
