#!/bin/sh
# The report's device_settings: each power setting of the devices beside the
# GPU with its boot and end value, for a run that leaves them changed and
# for one that puts them back.
#   report_settings.sh ZQ70_EMU
set -u
emu=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
command -v python3 >/dev/null || { echo "SKIP: no python3"; exit 0; }
scsi=/sys/class/scsi_host/host0/link_power_management_policy
hda=/sys/module/snd_hda_zelto/parameters/power_save
audio=/sys/bus/pci/devices/0000:00:03.0/power/control
set_all="echo min_power > $scsi && echo 1 > $hda && echo auto > $audio"
restore="echo max_performance > $scsi && echo 0 > $hda && echo on > $audio"
"$emu" run --report "$tmp/changed.json" -- sh -c "$set_all" || { echo "changing run failed"; exit 1; }
"$emu" run --report "$tmp/restored.json" -- sh -c "$set_all && $restore" || { echo "restoring run failed"; exit 1; }
python3 - "$tmp/changed.json" "$tmp/restored.json" <<'PY'
import json, sys
want = {
    "class/scsi_host/host0/link_power_management_policy": ("max_performance", "min_power"),
    "module/snd_hda_zelto/parameters/power_save": ("0", "1"),
    "bus/pci/devices/0000:00:03.0/power/control": ("on", "auto"),
}
changed, restored = (json.load(open(p))["device_settings"] for p in sys.argv[1:3])
ok = set(changed) == set(want) and set(restored) == set(want)
for path, (boot, new) in want.items():
    ok = ok and changed.get(path) == {"boot": boot, "end": new, "restored": False}
    ok = ok and restored.get(path) == {"boot": boot, "end": boot, "restored": True}
if not ok:
    print("device_settings wrong:\nchanged:", json.dumps(changed, indent=1), "\nrestored:", json.dumps(restored, indent=1))
    sys.exit(1)
PY
