#!/bin/sh
# Runs check_lines_listed.sh over copies of the lists in which every line
# that begins with a text (taken as it stands) is replaced by another line
# (once a list; none when it is empty), as a list edited that way would give.
# usage: check_edited_lists.sh <pattern file> <beginning> <replacement> <list>...
set -eu
here=$(cd "$(dirname "$0")" && pwd)
file=$1 begin=$2 repl=$3
shift 3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
i=0
for list; do
  i=$((i + 1))
  # Through the environment: awk -v would read the backslashes as escapes.
  BEGIN_TEXT=$begin REPL_TEXT=$repl awk '
    index($0, ENVIRON["BEGIN_TEXT"]) == 1 { if (!done && ENVIRON["REPL_TEXT"] != "") print ENVIRON["REPL_TEXT"]; done = 1; next }
    { print }' "$list" > "$tmp/$i.$(basename "$list")"
done
"$here/check_lines_listed.sh" "$file" "$tmp"/*
