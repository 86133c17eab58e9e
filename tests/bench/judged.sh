#!/bin/sh
# Runs a benchmark program and exits with 0 when it judged its goals, met or
# missed (its exit status 0 or 1), and with its own status otherwise: a test
# of its verdicts holds whatever the figures.
# usage: judged.sh <program> [args...]
rc=0
"$@" || rc=$?
if [ "$rc" -eq 1 ]; then
  echo "judged: a goal missed (exit status 1)"
  rc=0
fi
exit $rc
