#!/bin/sh
# Checks that the log routines of the kernel build check their formats,
# under the compiler and flags given (the kernel image's, -Werror=format
# among them): the source given compiles, and with WRONG_FORMATS defined
# each of its lines marked "// wrong format of <routine>" fails with a format
# error. A marked line without one means that the routine's formats are not
# checked.
# Prints the routines checked; exits with 1 and a line per fault.
# usage: check_log_formats.sh <source> <compiler> [<flag>...]
set -eu
if [ $# -lt 2 ]; then
  echo "usage: check_log_formats.sh <source> <compiler> [<flag>...]" >&2
  exit 2
fi
source=$1
shift
name=$(basename "$source")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# "<line> <routine>" of each marked line.
awk '/\/\/ wrong format of / { r = $0; sub(/.*\/\/ wrong format of /, "", r); print FNR, r }' "$source" > "$tmp/cases"
if [ ! -s "$tmp/cases" ]; then
  echo "$name: no line of a wrong format"
  exit 1
fi
if ! "$@" -fsyntax-only "$source" < /dev/null > "$tmp/out" 2>&1; then
  cat "$tmp/out"
  echo "$name: the right formats do not compile"
  exit 1
fi
"$@" -fsyntax-only -DWRONG_FORMATS "$source" < /dev/null > "$tmp/out" 2>&1 || true
failed=0
routines=
while read -r line routine; do
  routines="$routines $routine"
  at="(^|/)$name:$line:[0-9]+: error: "
  if grep -Eq "$at.*\[-Werror=format" "$tmp/out"; then
    continue
  elif grep -Eq "$at" "$tmp/out"; then
    grep -E "$at" "$tmp/out"
    echo "$name: the wrong format of $routine fails to compile, but with no format error"
  else
    echo "$name: $routine takes a wrong format without an error: its formats are not checked"
  fi
  failed=1
done < "$tmp/cases"
if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "$name: a wrong format refused by each of$routines"
