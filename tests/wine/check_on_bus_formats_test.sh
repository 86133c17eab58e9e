#!/bin/sh
# The test of check_on_bus.sh for the image's error records: every error
# format of the driver's sources (its class 0x1 lines, but the two entry
# lines) printed as the image prints it, each conversion with a value of its
# kind, is added to a copy of the saved results (the records of the defaults
# case), and the verdict must fail and list every one of them, in order, as
# that case's error records. A conversion this test has no value for fails it:
# a new one is given one here first.
# usage: check_on_bus_formats_test.sh <check_on_bus.sh> <saved results> <driver's sources>
set -eu
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-check-formats.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -R "$2" "$work/results"
grep -ho 'fWmErr, "[^"]*"' "$3"/*.cpp | sed 's/^fWmErr, "//; s/"$//' | grep -v '^entry version=\|^debug=' > "$work/formats"
[ -s "$work/formats" ] || { echo "check_on_bus_formats_test: no error format in $3/*.cpp"; exit 1; }
# The values, as the image's formatter prints them: signed and unsigned
# decimals, hexadecimal in small and capital letters, a text, a pointer.
conversion='%[-+ #0]*[0-9]*\(\.[0-9]*\)\{0,1\}\(hh\|h\|ll\|l\|I64\|z\)\{0,1\}'
sed -e "s/${conversion}[di]/-12/g" -e "s/${conversion}u/34/g" -e "s/${conversion}x/c000009d/g" \
  -e "s/${conversion}X/C000009D/g" -e "s/${conversion}s/a text/g" -e "s/${conversion}p/0000000000372260/g" \
  -e 's/^/kqir0: /' "$work/formats" > "$work/lines"
if grep '%' "$work/lines"; then
  echo "check_on_bus_formats_test: a conversion without a value here (above)"
  exit 1
fi
echo "check_on_bus_formats_test: $(wc -l < "$work/lines") error records, $(grep -c C000009D "$work/lines") of them with %X or %lX"
cat "$work/lines" >> "$work/results/defaults.records"
rc=0
KV_CHECK_DRIVER=$3 "$1" "$work/results" > "$work/out" 2>&1 || rc=$?
cat "$work/out"
want="check_on_bus: FAILED: defaults: error records: $(paste -sd '|' "$work/lines")"
[ "$rc" -eq 1 ] || { echo "check_on_bus_formats_test: exit status $rc, expected 1"; exit 1; }
if ! grep -Fqx -- "$want" "$work/out"; then
  echo "check_on_bus_formats_test: the verdict does not list every error record; it should print:"
  echo "$want"
  exit 1
fi
echo "check_on_bus_formats_test: ok"
