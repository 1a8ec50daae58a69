#!/bin/sh
# The EDIDs the machine's monitors send pass edid-decode's conformity
# check, for every connected connector of every shipped description (and
# the default machine), read from the connectors' sysfs files as a
# desktop's tools read them.
#   edid_conformity.sh ZQ70_EMU EDID_DECODE MACHINES_DIR...
set -u
emu=$1 decode=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0 checked=0

descs=default
for dir in "$@"; do
	descs="$descs $(ls "$dir"/*.json)"
done
for m in $descs; do
	margs=""
	[ "$m" = default ] || margs="--machine $m"
	name=$(basename "$m" .json)
	# shellcheck disable=SC2086
	"$emu" run $margs -- sh -c '
		for d in /sys/class/drm/card*/card*-*; do
			[ "$(cat "$d/status")" = connected ] || continue
			# A sysfs file shows a size of a page whatever it holds: a
			# monitor without an EDID reads empty.
			cat "$d/edid" >"$1/$(basename "$d").bin"
			[ -s "$1/$(basename "$d").bin" ] || rm "$1/$(basename "$d").bin"
		done' sh "$tmp" >"$tmp/run.out" 2>&1 || {
		echo "FAIL: $name: the run exited $?"
		cat "$tmp/run.out"
		fails=$((fails + 1))
	}
	for e in "$tmp"/*.bin; do
		[ -e "$e" ] || continue
		checked=$((checked + 1))
		if ! "$decode" --check "$e" >"$tmp/out" 2>&1; then
			echo "FAIL: $name $(basename "$e" .bin):"
			sed -n '/^Failures:/,$p' "$tmp/out"
			fails=$((fails + 1))
		fi
		rm -f "$e"
	done
done
echo "$checked EDIDs checked, $fails failures"
[ "$checked" -gt 0 ] && [ "$fails" -eq 0 ]
