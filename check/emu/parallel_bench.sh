#!/bin/sh
# Throughput of parallel runs: K machines at once, each running one short
# device program over and over, against one machine alone; and what a run
# costs on top of its command. Not a test: read the figures.
#
#   check/emu/parallel_bench.sh BUILD_DIR [RUNS_PER_MACHINE] [ROUNDS]
#
# For K = 1, 4, 8, the CPUs and twice that: runs per second and CPU seconds
# per run, each also as a ratio to K = 1 (the aim: throughput at least
# 0.8 x min(K, CPUs) times one machine's, CPU per run within 1.3x).
set -eu
build=$1
runs=${2:-20}
rounds=${3:-200}
emu=$build/emu/zq70-emu
bench=$build/check/emu/emu_bench
cpus=$(nproc)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Prints "wall user+sys" for the command, its children included.
measure() {
	/usr/bin/time -f "%e %U %S" -o "$tmp/t" "$@" >/dev/null || { echo "failed: $*" >&2; exit 1; }
	tail -n 1 "$tmp/t" | awk '{ printf "%s %.3f\n", $1, $2 + $3 }'
}

# K loops of RUNS runs each, all at once.
parallel() { # k
	cat >"$tmp/loop.sh" <<LOOP
i=0
while [ \$i -lt $runs ]; do
	"$emu" run -- "$bench" burst $rounds || exit 1
	i=\$((i + 1))
done
LOOP
	cat >"$tmp/all.sh" <<ALL
j=0
pids=
while [ \$j -lt $1 ]; do
	sh "$tmp/loop.sh" &
	pids="\$pids \$!"
	j=\$((j + 1))
done
fail=0
for p in \$pids; do wait \$p || fail=1; done
exit \$fail
ALL
	measure sh "$tmp/all.sh"
}

echo "$cpus CPUs, $runs runs per machine, $rounds rounds of 5 requests per run"
printf '%6s %10s %10s %12s %10s\n' K "runs/s" "x K=1" "CPU s/run" "x K=1"
base_tp=
base_cpu=
for k in 1 4 8 "$cpus" $((cpus * 2)); do
	set -- $(parallel "$k")
	tp=$(awk -v n=$((k * runs)) -v w="$1" 'BEGIN { printf "%.2f", n / w }')
	cpu=$(awk -v n=$((k * runs)) -v c="$2" 'BEGIN { printf "%.4f", c / n }')
	[ -n "$base_tp" ] || { base_tp=$tp; base_cpu=$cpu; }
	printf '%6s %10s %10s %12s %10s\n' "$k" "$tp" \
		"$(awk -v a="$tp" -v b="$base_tp" 'BEGIN { printf "%.2f", a / b }')" "$cpu" \
		"$(awk -v a="$cpu" -v b="$base_cpu" 'BEGIN { printf "%.2f", a / b }')"
done

# One run of /bin/true against /bin/true itself.
cat >"$tmp/true.sh" <<TRUE
i=0
while [ \$i -lt 100 ]; do "\$@"; i=\$((i + 1)); done
TRUE
set -- $(measure sh "$tmp/true.sh" "$emu" run -- /bin/true)
emu_true=$1
set -- $(measure sh "$tmp/true.sh" /bin/true)
printf 'zq70-emu run -- /bin/true: %.2f ms, /bin/true: %.3f ms (%.0fx)\n' \
	"$(awk -v w="$emu_true" 'BEGIN { print w * 10 }')" "$(awk -v w="$1" 'BEGIN { print w * 10 }')" \
	"$(awk -v a="$emu_true" -v b="$1" 'BEGIN { print (b > 0 ? a / b : 0) }')"
