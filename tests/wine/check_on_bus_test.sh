#!/bin/sh
# One test of check_on_bus.sh: a copy of the saved results, one case of the
# table changed in it, the verdict's exit status (0 for a case without a
# change, else 1) and one line it prints. A change may put a copy of the
# driver's sources (KV_SOURCE_DRIVER) into the copy, as driver/: the verdict
# then reads that.
# usage: check_on_bus_test.sh <check_on_bus.sh> <saved results> <table> <case>
set -eu
row=$(grep "^$4|" "$3") || { echo "no case $4 in $3"; exit 1; }
pattern=$(printf "%s\n" "$row" | cut -d'|' -f2)
command=$(printf "%s\n" "$row" | cut -d'|' -f3-)
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-check-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -R "$2" "$work/results"
KV_SOURCE_DRIVER=$(cd "$(dirname "$1")/../../driver" && pwd)
export KV_SOURCE_DRIVER
if [ -n "$command" ]; then
  (cd "$work/results" && sh -c "$command") || { echo "the case's change failed: $command"; exit 1; }
  want=1
else
  want=0
fi
rc=0
if [ -d "$work/results/driver" ]; then
  KV_CHECK_DRIVER=$work/results/driver "$1" "$work/results" > "$work/out" 2>&1 || rc=$?
else
  "$1" "$work/results" > "$work/out" 2>&1 || rc=$?
fi
cat "$work/out"
if [ "$rc" -ne "$want" ]; then
  echo "check_on_bus_test: exit status $rc, expected $want"
  exit 1
fi
grep -Eqx -- "$pattern" "$work/out" || { echo "check_on_bus_test: no line is ^$pattern\$"; exit 1; }
echo "check_on_bus_test: ok"
