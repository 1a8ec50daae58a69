# Shared by the checks written in shell: counting failures and matching
# lines. Source it with fails=0 set; the script ends with
# [ "$fails" -eq 0 ].

fail() {
	echo "FAIL: $*"
	fails=$((fails + 1))
}

# expect NAME FILE PATTERN: the file has a line matching the pattern.
expect() {
	grep -Eq -- "$3" "$2" || fail "$1: no line matching '$3'"
}
