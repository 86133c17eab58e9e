#!/bin/sh
# Runs the log format check over a copy of the driver's folder with one of
# its headers edited by a sed script, as a change to that header would leave
# it: each flag -I<driver folder>[/...] names the copy instead.
# usage: check_seeded_formats.sh <driver folder> <header in it> <sed script> <source> <compiler> [<flag>...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
driver=$1
header=$2
script=$3
shift 3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -R "$driver" "$tmp/driver"
sed -e "$script" "$driver/$header" > "$tmp/driver/$header"
if cmp -s "$driver/$header" "$tmp/driver/$header"; then
  echo "check_seeded_formats: the script leaves $header as it is"
  exit 2
fi
n=$#
for arg in "$@"; do
  case $arg in
    -I"$driver"|-I"$driver"/*) arg="-I$tmp/driver${arg#-I"$driver"}" ;;
  esac
  set -- "$@" "$arg"
done
shift "$n"
rc=0
"$here/check_log_formats.sh" "$@" || rc=$?
exit $rc
