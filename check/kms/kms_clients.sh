#!/bin/sh
# libdrm's own test clients on the emulated machine: modetest lists the
# display, sets a mode (with a plane) and flips, proptest lists and sets
# properties; and the report shows the connector controls a program left
# behind.
#   kms_clients.sh ZQ70_EMU MODETEST PROPTEST
set -u
emu=$1 modetest=$2 proptest=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
# shellcheck source=../common/expect.sh
. "$(dirname "$0")/../common/expect.sh"

# The listing: every object of the default display as libdrm reads it.
"$emu" run -- "$modetest" -M zq70 >"$tmp/list" 2>&1 || fail "modetest listing exited $?"
expect listing "$tmp/list" '^60[[:space:]]+0[[:space:]]+connected[[:space:]]+eDP-1[[:space:]]+344x194[[:space:]]+1[[:space:]]+50'
expect listing "$tmp/list" '^61[[:space:]]+0[[:space:]]+connected[[:space:]]+HDMI-A-1[[:space:]]+527x296[[:space:]]+5[[:space:]]+51'
expect listing "$tmp/list" '^62[[:space:]]+0[[:space:]]+disconnected[[:space:]]+DP-1'
expect listing "$tmp/list" '^64[[:space:]]+0[[:space:]]+disconnected[[:space:]]+HDMI-A-2'
expect listing "$tmp/list" '^51[[:space:]]+0[[:space:]]+TMDS[[:space:]]+0x00000006'
expect listing "$tmp/list" '^53[[:space:]]+0[[:space:]]+DAC[[:space:]]+0x00000007'
expect listing "$tmp/list" '#2 1920x1080 60.00 1920 2008 2052 2200 1080 1084 1089 1125 148500 flags: phsync, pvsync; type: preferred'
expect listing "$tmp/list" '^49[[:space:]]+0[[:space:]]+\(0,0\)'
expect listing "$tmp/list" '^26[[:space:]]+0[[:space:]]+0[[:space:]].*0x00000002'
expect listing "$tmp/list" 'formats: RG16 RG24 XR24 XR30 AR24'
expect listing "$tmp/list" 'values: rotate-0=0x1 rotate-180=0x4'
expect listing "$tmp/list" 'enums: Overlay=0 Primary=1 Cursor=2'
expect listing "$tmp/list" 'enums: On=0 Standby=1 Suspend=2 Off=3'
expect listing "$tmp/list" '^[[:space:]]+00ffffffffffff00'

# Setting modes: modetest waits for a key after setting, so it gets one.
# The second run lights HDMI-A-1 on pipe B with a sprite on it.
"$emu" run -- sh -c "echo | '$modetest' -M zq70 -s 60:1920x1080" >"$tmp/set" 2>&1 || fail "modetest -s exited $?"
expect "mode set" "$tmp/set" 'setting mode 1920x1080-60.00Hz on connectors 60, crtc 41'
"$emu" run -- sh -c "echo | '$modetest' -M zq70 -s 61@45:1280x720 -P 21@45:640x480" >"$tmp/plane" 2>&1 ||
	fail "modetest -s -P exited $?"
expect "mode and plane" "$tmp/plane" 'setting mode 1280x720-60.00Hz on connectors 61, crtc 45'
expect "mode and plane" "$tmp/plane" 'testing 640x480@XR24 overlay plane 21'
grep -q 'failed' "$tmp/set" "$tmp/plane" && fail "modetest reported a failure: $(grep -h failed "$tmp/set" "$tmp/plane")"
# With -v modetest flips between two framebuffers at every vblank and
# prints the flip rate: the flips complete and their events arrive. Its
# standard input is the machine's never-readable one, and SIGINT ends it.
"$emu" run -- sh -c "timeout -s INT 4 stdbuf -oL '$modetest' -M zq70 -s 60:1920x1080 -v" >"$tmp/flip" 2>&1 </dev/null
expect "page flips" "$tmp/flip" '^freq: [0-9]+\.[0-9]+Hz'
# A mode the connector's encoder cannot drive on that CRTC is refused.
"$emu" run -- sh -c "echo | '$modetest' -M zq70 -s 60@45:1920x1080" >"$tmp/refused" 2>&1
expect refusal "$tmp/refused" 'failed to set mode'

# proptest lists every connector's and CRTC's properties and sets one.
"$emu" run -- sh -c "'$proptest' -M zq70 && '$proptest' -M zq70 60 connector 104 3 && '$proptest' -M zq70" \
	>"$tmp/prop" 2>&1 || fail "proptest exited $?"
expect proptest "$tmp/prop" '^Connector 60 \(eDP-1\)'
expect proptest "$tmp/prop" '^Connector 64 \(HDMI-A-2\)'
expect proptest "$tmp/prop" '^CRTC 49'
[ "$(grep -c 'value: 3$' "$tmp/prop")" -eq 3 ] || fail "proptest: DPMS Off not read back (the scaling modes read 3 before)"
# modetest sets a plane's property by name: rotate-180 taken, rotate-90 refused.
"$emu" run -- sh -c "'$modetest' -M zq70 -w 11:rotation:4 -w 11:rotation:2 && '$modetest' -M zq70 -p" \
	>"$tmp/rot" 2>&1 || fail "modetest -w exited $?"
expect rotation "$tmp/rot" 'failed to set PLANE 11 property rotation to 2: Invalid argument'
grep -A12 '^11[[:space:]]' "$tmp/rot" | grep -q 'value: 4$' || fail "rotation: plane 11 does not read rotate-180 back"

# The report lists the connector controls a program left set.
"$emu" run --report "$tmp/report.json" -- sh -c '
	echo on > /sys/kernel/debug/dri/0/VGA-1/force &&
	printf off > /sys/kernel/debug/dri/0/DP-1/force &&
	printf unspecified > /sys/kernel/debug/dri/0/DP-1/force' || fail "controls run exited $?"
expect report "$tmp/report.json" '"VGA-1": "on"'
sed -n '/"forced_connectors"/,/}/p' "$tmp/report.json" | grep -q '"DP-1"' &&
	fail "report lists DP-1, whose force was put back"
expect report "$tmp/report.json" '"edid_overrides": \[\]'
# An EDID override left behind, and one taken back.
{ printf '\000\377\377\377\377\377\377\000'; head -c 119 /dev/zero; printf '\006'; } >"$tmp/edid"
"$emu" run --report "$tmp/report2.json" -- sh -c "
	cat '$tmp/edid' > /sys/kernel/debug/dri/0/HDMI-A-1/edid_override &&
	cat '$tmp/edid' > /sys/kernel/debug/dri/0/eDP-1/edid_override &&
	printf reset > /sys/kernel/debug/dri/0/eDP-1/edid_override" || fail "override run exited $?"
expect report "$tmp/report2.json" '"forced_connectors": \{\}'
tr -d ' \n' <"$tmp/report2.json" | grep -q '"edid_overrides":\["HDMI-A-1"\]' || fail "report: edid_overrides is not [HDMI-A-1]"

[ "$fails" -eq 0 ] && echo "all client checks passed"
[ "$fails" -eq 0 ]
