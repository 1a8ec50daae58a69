#!/bin/sh
# The report's "crc" block: each pipe's source at the end of the run, so
# that a check can tell whether a program stopped the capture it started.
#   crc_report_check.sh ZQ70_EMU
set -eu
emu=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ctl=/sys/kernel/debug/dri/0/zq70_display_crc_ctl
fail=0

"$emu" run --report "$dir/left.json" -- sh -c "printf 'pipe A plane1' > $ctl && printf 'pipe B pf' > $ctl"
"$emu" run --report "$dir/stopped.json" -- sh -c "printf 'pipe A plane1' > $ctl && printf 'pipe A none' > $ctl"

check() {
	if ! python3 -c "import json,sys; r=json.load(open(sys.argv[1])); sys.exit(0 if r['crc']==json.loads(sys.argv[2]) else 1)" "$1" "$2"; then
		echo "FAIL: $1: crc is not $2:"; cat "$1"; fail=1
	fi
}
check "$dir/left.json" '{"A": "plane1", "B": "pf", "C": "none"}'
check "$dir/stopped.json" '{"A": "none", "B": "none", "C": "none"}'
exit $fail
