#!/bin/sh
# Debian's own display and I2C tools, unchanged, on the machine: drm_info
# without arguments finds the card(s) through libdrm's enumeration;
# i2cdetect lists the adapters, their functionality and the monitor at
# 0x50; i2ctransfer and i2cdump read the panel's and the HDMI monitor's
# EDID over their adapters, byte for byte the connector's own.
#   clients.sh ZQ70_EMU MACHINE_DIR DRM_INFO I2CDETECT I2CTRANSFER I2CDUMP
set -u
emu=$1 machines=$2 drm_info=$3 i2cdetect=$4 i2ctransfer=$5 i2cdump=$6
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
# shellcheck source=../common/expect.sh
. "$(dirname "$0")/../common/expect.sh"

# drm_info lists the zq70 card on both machines; on other-driver-first
# it is card1, beside another driver's card0.
"$emu" run -- "$drm_info" >"$tmp/info" 2>&1 || fail "drm_info exited $?"
expect drm_info "$tmp/info" '^Node: /dev/dri/card0$'
expect drm_info "$tmp/info" 'Driver: zq70 '
expect drm_info "$tmp/info" 'Device: PCI '
expect drm_info "$tmp/info" 'Type: eDP$'
"$emu" run --machine "$machines/other-driver-first.json" -- "$drm_info" >"$tmp/info2" 2>&1 ||
	fail "drm_info on other-driver-first exited $?"
expect "drm_info other-driver-first" "$tmp/info2" '^Node: /dev/dri/card1$'
expect "drm_info other-driver-first" "$tmp/info2" 'Driver: zq70 '
grep -q 'drmGetDevice' "$tmp/info" "$tmp/info2" && fail "drm_info: $(grep -h drmGetDevice "$tmp/info" "$tmp/info2")"

# The I2C tools: for the panel (its AUX channel) and the HDMI monitor (its
# pin bus), the functionality, a scan that finds 0x50 and nothing else,
# and the EDID as i2ctransfer and i2cdump read it.
"$emu" run -- sh -c '
	"$1" -l >"$5/list"
	for c in eDP-1:DPDDC-eDP-1 HDMI-A-1:"zq70 gmbus dpb"; do
		conn=${c%%:*} adapter=${c#*:}
		bus=$(grep -l "^$adapter\$" /sys/class/i2c-dev/*/name | sed "s|.*/i2c-\([0-9]*\)/name|\1|")
		[ -n "$bus" ] || { echo "no adapter $adapter" >"$5/$conn.err"; continue; }
		"$1" -F "$bus" >"$5/$conn.funcs" 2>&1
		"$1" -y "$bus" >"$5/$conn.scan" 2>&1
		"$2" -y "$bus" w1@0x50 0 r128 >"$5/$conn.transfer" 2>&1
		"$3" -y "$bus" 0x50 i >"$5/$conn.dump" 2>&1
		od -An -v -tx1 -N128 "/sys/class/drm/card0-$conn/edid" >"$5/$conn.own"
	done' sh "$i2cdetect" "$i2ctransfer" "$i2cdump" - "$tmp" || fail "the I2C run exited $?"
expect "i2cdetect -l" "$tmp/list" '^i2c-6[[:space:]]+i2c[[:space:]]+DPDDC-eDP-1[[:space:]]+I2C adapter'
for conn in eDP-1 HDMI-A-1; do
	[ -e "$tmp/$conn.err" ] && fail "$(cat "$tmp/$conn.err")" && continue
	expect "i2cdetect -F $conn" "$tmp/$conn.funcs" '^I2C[[:space:]]+yes$'
	expect "i2cdetect -F $conn" "$tmp/$conn.funcs" '^I2C Block Read[[:space:]]+yes$'
	expect "i2cdetect -F $conn" "$tmp/$conn.funcs" '^SMBus Read Byte[[:space:]]+yes$'
	expect "i2cdetect -y $conn" "$tmp/$conn.scan" '^50: 50( --){15} ?$'
	[ "$(sed -n 's/^[0-7]0://p' "$tmp/$conn.scan" | grep -Eo '[0-9a-fU]{2}' | tr -d '\n')" = 50 ] ||
		fail "i2cdetect -y $conn: more than the monitor answers: $(cat "$tmp/$conn.scan")"
	own=$(tr -s ' \n' '  ' <"$tmp/$conn.own" | sed 's/^ //; s/ $//')
	[ ${#own} -eq 383 ] || fail "$conn: the connector's EDID is not 128 bytes: $own"
	got=$(sed 's/0x//g' "$tmp/$conn.transfer" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//')
	[ "$got" = "$own" ] || fail "i2ctransfer $conn: '$got', the connector's EDID is '$own'"
	dumped=$(sed -n 's/^[0-7]0: \(\([0-9a-f][0-9a-f] \)\{16\}\).*/\1/p' "$tmp/$conn.dump" | tr -s ' \n' '  ' |
		sed 's/^ //; s/ $//')
	[ "$dumped" = "$own" ] || fail "i2cdump $conn: '$dumped', the connector's EDID is '$own'"
done
echo "$fails failures"
[ "$fails" -eq 0 ]
