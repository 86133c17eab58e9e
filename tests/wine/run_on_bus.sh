#!/bin/sh
# Runs the shipped driver image end to end under wine64: the cross build's
# kavorqir.sys and DLLs with the test bus driver kvbus.sys below the image,
# whose one child is the project's simulated HIX-5316 (tests/wine/kvbus), in
# a prefix of its own with its own wineserver (wine_session.sh), kept running
# through all the cases. Each case runs a program of the cross build and the
# same program of the Linux build (over the stand-in kernel with a simulated
# board), and keeps both outputs and exit statuses, what the board took from
# the host on both sides, the bus's count of the bulk INs it pended (the
# case's share of them, bus_cases; all in the programs' cases), the records
# (DbgPrint of the image and of the bus) and wine's other lines of its time;
# check_on_bus.sh then judges them (its header lists the checks):
# - the demo's burst through hix_burst.dll (tests/wine/e2e/hixburst.exe)
#   against build/bin/hixburst, for the cases of bus_cases;
# - the import side's hix_burst_app with the board attached;
# - devif_app: both channels, a control block with a bad buffer address or
#   an address of the kernel half, down records in read-only memory, names
#   the card module refuses;
# - the demo's unplug fault: the board goes during a burst, the bus then
#   reports it gone, and wine removes the board's device;
# - on a new server (the drivers start anew with a new board), removal_app:
#   the board's device removed while a handle to it is open (wine alone).
# usage: tests/wine/run_on_bus.sh <cross build dir> <Linux build dir>
# KV_WINE_RESULTS names a new or empty folder to keep the results in (they
# are judged there); by default they go with the temporary folder.
# Exit status 0 when every check holds, 1 when one does not, 2 on bad usage.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: tests/wine/run_on_bus.sh <cross build dir> <Linux build dir>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
win=$(cd "$1" && pwd)
lin=$(cd "$2" && pwd)
me=run_on_bus
. "$here/wine_session.sh"
session_check_wine
for f in bin/kavorqir.sys bin/hix_burst.dll tests/wine/kvbus/kvbus.sys tests/wine/e2e/install.exe \
  tests/wine/e2e/kavorqir.inf tests/wine/e2e/busctl.exe tests/wine/e2e/hixburst.exe tests/wine/e2e/devif_app.exe \
  tests/wine/e2e/removal_app.exe tests/exports/import/hix_burst_app.exe; do
  [ -f "$win/$f" ] || { echo "$me: no $win/$f: the cross build makes it" >&2; exit 1; }
done
for f in bin/hixburst tests/wine/e2e/hix_burst_app tests/wine/e2e/devif_app; do
  [ -x "$lin/$f" ] || { echo "$me: no $lin/$f: the Linux build makes it" >&2; exit 1; }
done
# A folder named for the results is made when missing; one that holds
# anything is refused, never emptied.
if [ -n "${KV_WINE_RESULTS:-}" ] && [ -d "$KV_WINE_RESULTS" ] && [ -n "$(ls -A "$KV_WINE_RESULTS")" ]; then
  echo "$me: KV_WINE_RESULTS=$KV_WINE_RESULTS is not empty: name a new or empty folder" >&2
  exit 1
fi
session_start
results=${KV_WINE_RESULTS:-$work/results}
mkdir -p "$results"
results=$(cd "$results" && pwd)
session_prefix
# One server for the whole run: the drivers stay loaded from case to case.
persist() {
  timeout "$(bound 30)" "$wineserver" -p > /dev/null 2>&1 || fail "the wineserver did not start to stay ($1)"
}
persist "the first cases"
drivers=$WINEPREFIX/drive_c/windows/system32/drivers
cp "$win/bin/kavorqir.sys" "$win/tests/wine/kvbus/kvbus.sys" "$drivers/"
cp "$win/tests/wine/e2e/kavorqir.inf" "$WINEPREFIX/drive_c/windows/inf/"
mkdir "$work/app" "$work/linux"
cp "$win"/bin/* "$win"/tests/wine/e2e/*.exe "$win/tests/exports/import/hix_burst_app.exe" "$work/app/"

# mark: the log's next line, where the first case begins.
mark() { from=$(($(wc -l < "$log") + 1)); }
# keep <case>: the records and wine's other lines (but its notes of stubs)
# from the mark or the end of the case before to the log's last whole line;
# the next case begins after it. Every line of the log from the first mark on
# belongs to a case: wine's processes go on writing between the programs (the
# drivers' process among them, which a program's close may reach late).
keep() {
  to=$(wc -l < "$log")
  records "$from" "$to" > "$results/$1.records"
  head -n "$to" "$log" | tail -n "+$from" | tr -d '\r' | grep -v ':warn:debugstr:\|:fixme:' > "$results/$1.wine" ||
    true
  from=$((to + 1))
}

# await_removal: waits (at most 10 s) until the records of the case hold
# the image's removal of the board and the close of \qir\0 handed to it: wine
# hands a driver a handle's close without the program waiting for it, and
# the bus reports the board's device removed before the image's removal
# ends, so either may come after the program watching them has ended.
await_removal() {
  i=0
  for record in 'kqir0: pnp removal' 'kvbus: bridge: close of \\qir\\0 handed to kavorqir'; do
    while [ "$i" -lt 100 ] && ! records "$from" | grep -qx -- "$record"; do
      sleep 0.1
      i=$((i + 1))
    done
  done
}

# wine_side <case> <seconds> <program> [args...]: the program of the cross
# build in the app folder; its output and status go to the results.
wine_side() {
  name=$1
  secs=$2
  shift 2
  cd "$work/app"
  wine "$secs" "./$@" > "$work/out" || true
  tr -d '\r' < "$work/out" > "$results/$name.wine64"
  echo "$rc" > "$results/$name.wine64.status"
  cd "$work"
}

# pend <case> <n>: once the board is ready, every n-th bulk IN pends.
pend() {
  wine 90 "$work/app/busctl.exe" ready 60 "$2" > "$work/out" ||
    fail "the board is not ready for $1: $(tr -d '\r' < "$work/out")"
}

# received <case>: once the board is idle again (the program's close has
# reached the image) or gone, what it took from the host since the last
# case and the bus's bulk INs that did not end at once.
received() {
  wine 90 "$work/app/busctl.exe" received 60 > "$work/out" ||
    fail "no figures of the board after $1: $(tr -d '\r' < "$work/out")"
  tr -d '\r' < "$work/out" > "$results/$1.received.wine64"
}

# linux_side <case> <program> [args...]: the same program of the Linux build,
# with no log file to pick up (USERPROFILE an empty folder); its board's
# figures go to the results.
linux_side() {
  name=$1
  shift
  cd "$work/linux"
  rc=0
  USERPROFILE=$work/linux KV_BOARD_RECEIVED=$results/$name.received.Linux timeout 60 "$@" < /dev/null \
    > "$results/$name.Linux" 2>> "$work/linux.log" || rc=$?
  echo "$rc" > "$results/$name.Linux.status"
  cd "$work"
}

t1=$(date +%s%N)
mark
wine 60 "$work/app/install.exe" > "$work/out" || fail "install.exe, exit status $rc: $(tr -d '\r' < "$work/out")"
tr -d '\r' < "$work/out" > "$results/install.out"
wine 90 "$work/app/busctl.exe" ready 60 > "$work/out" ||
  fail "the board's device did not start: $(tr -d '\r' < "$work/out")"
received install
keep install
echo "wine64: kvbus.sys and kavorqir.sys installed, the board's device started in $(since "$t1") s"

t1=$(date +%s%N)
for name in hix_burst_app devif_app; do
  # What the last program's close brings while the board gets ready belongs
  # to this case.
  pend "$name" 1
  wine_side "$name" 90 "$name.exe"
  received "$name"
  keep "$name"
  linux_side "$name" "$lin/tests/wine/e2e/$name"
done
echo "wine64: hix_burst_app.exe and devif_app.exe in $(since "$t1") s"

# The demo's cases (bus_cases), the unplug case last: after it the bus
# reports the board gone, and wine removes its device.
t1=$(date +%s%N)
grep -v '^#' "$here/bus_cases" > "$work/cases"
while IFS='|' read -r name args share; do
  pend "$name" "$share"
  # shellcheck disable=SC2086
  wine_side "$name" 90 hixburst.exe $args
  if [ "$name" = unplug ]; then
    wine 90 "$work/app/busctl.exe" gone 60 > "$work/out" || true
    tr -d '\r' < "$work/out" > "$results/unplug.bus"
    await_removal
  fi
  received "$name"
  keep "$name"
  # shellcheck disable=SC2086
  linux_side "$name" "$lin/bin/hixburst" $args
done < "$work/cases"
echo "wine64: the demo's cases in $(since "$t1") s"

# The removal with a handle open needs a board again: a new server starts the
# drivers anew, with a new board (the case holds the lines of its start).
t1=$(date +%s%N)
timeout "$(bound 30)" "$wineserver" -k > /dev/null 2>&1 || true
settle "the server of the first cases was stopped"
persist "the removal"
wine 90 "$work/app/busctl.exe" ready 60 1 > "$work/out" ||
  fail "the board's device did not start again: $(tr -d '\r' < "$work/out")"
wine_side removal 90 removal_app.exe
await_removal
keep removal
echo "wine64: the removal case, on a new server, in $(since "$t1") s"

"$here/check_on_bus.sh" "$results" || fail "the results differ (above; they are in $results)"
echo "wine64: all checks passed in $(since "$t0") s"
