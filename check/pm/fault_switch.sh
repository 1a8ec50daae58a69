#!/bin/sh
# Runs every fault-switch scenario of pm_check on a machine of its own with
# FAULT switched on ("none": a healthy machine): a leaked reference must not
# spill from one scenario into the next.
#   fault_switch.sh ZQ70_EMU PM_CHECK FAULT
set -u
emu=$1 check=$2 fault=$3
set --
[ "$fault" != none ] && set -- --fault "$fault"
n=$("$check" --gtest_list_tests --gtest_filter='Scenarios/FaultSwitch.*' | grep -c '^  ')
[ "$n" -gt 0 ] || { echo "no scenarios"; exit 1; }
failed=0
i=0
while [ "$i" -lt "$n" ]; do
	if ! "$emu" run "$@" -- env EMU_FAULT="$([ "$fault" = none ] || echo "$fault")" "$check" \
		--gtest_filter="Scenarios/FaultSwitch.ChangesWhatItNames/$i" --gtest_brief=1; then
		echo "scenario $i failed under $fault"
		failed=1
	fi
	i=$((i + 1))
done
exit $failed
