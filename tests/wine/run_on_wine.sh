#!/bin/sh
# Runs the Windows x64 build under wine64, in a prefix of its own: a fresh
# temporary folder with its own wineserver, stopped at the end (also on a
# failure); every wine call is bounded in time.
# - The driver image kavorqir.sys, copied into the prefix's system32\drivers
#   and registered as a demand-start kernel service with "Debug" 0x303, is
#   started (net start): it must print "kavorqir load", the entry version
#   line and "debug=303"; then stopped (net stop): "kavorqir unload". Its
#   DbgPrint records come through wine's debugstr channel.
# - The kernel image's probe routine in a user-mode program,
#   probe_handler_app.exe: its exception handler must turn a fault and a
#   raised exception into failure statuses, the program printing its four
#   statuses and exiting with 0 (with a broken record it stops on the fault).
# - The two programs of the DLLs' import side run in a fresh folder that
#   holds a copy of the build's bin/ and nothing else. Their output must equal
#   that of the same programs built for Linux, but for the lines beginning
#   "board: " (no board is attached), which must be failure statuses on both,
#   as many on both; the exit status must be the expected one on both.
# - A program of two threads on hix_burst.dll's two instances runs with the
#   library's log on, beside that DLL and the three runtime DLLs only: it
#   must end, and the log hold only whole lines.
# usage: tests/wine/run_on_wine.sh <cross build dir> <Linux build dir>
# KV_WINE64 names the wine64 program (wine_session.sh).
# Exit status 0 when every check holds, 1 when one does not, 2 on bad usage.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: tests/wine/run_on_wine.sh <cross build dir> <Linux build dir>" >&2
  exit 2
fi
win=$(cd "$1" && pwd)
lin=$(cd "$2" && pwd)
me=run_on_wine
. "$(dirname "$0")/wine_session.sh"
session_check_wine
image=$win/bin/kavorqir.sys
if [ ! -f "$image" ]; then
  echo "run_on_wine: no driver image $image: the cross build makes it" >&2
  exit 1
fi
session_start
session_prefix

t1=$(date +%s%N)
cp "$image" "$WINEPREFIX/drive_c/windows/system32/drivers/kavorqir.sys"
# value <name> <type> <data>: a value of the service key.
value() {
  wine 60 reg add 'HKLM\System\CurrentControlSet\Services\kavorqir' /v "$1" /t "$2" /d "$3" /f > /dev/null ||
    fail "the service value $1 was not written (exit status $rc)"
}
value Type REG_DWORD 1
value Start REG_DWORD 3
value ErrorControl REG_DWORD 1
value ImagePath REG_EXPAND_SZ '\SystemRoot\System32\drivers\kavorqir.sys'
value Debug REG_DWORD 0x303
# The service manager reads its list of services when it starts: the next
# wine call starts it again.
settle "the service values were written"
wine 60 net start kavorqir > "$work/net" || fail "net start kavorqir, exit status $rc: $(tr -d '\r' < "$work/net")"
need_record 1 "the start" "kavorqir load"
need_record 1 "the start" "kqir: entry version=\([0-9]+\.[0-9]+\.[0-9]+  [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2} \)"
need_record 1 "the start" "kqir: debug=303"
started=$(($(wc -l < "$log") + 1))
wine 60 net stop kavorqir > "$work/net" || fail "net stop kavorqir, exit status $rc: $(tr -d '\r' < "$work/net")"
need_record "$started" "the stop" "kavorqir unload"
echo "wine64: kavorqir.sys registered, started and stopped in $(since "$t1") s; its records:" \
  "$(records 1 | paste -sd '|' -)"

# The probe routine's handler: the four statuses of probe_handler_app.exe, in
# order, and its exit status 0. Under wine64 a raised exception's own code
# does not reach the routine: STATUS_ACCESS_VIOLATION stands for it.
probe_handler() {
  app=$win/tests/driver/image/probe/probe_handler_app.exe
  [ -f "$app" ] || fail "no $app: the cross build makes it"
  mkdir "$work/probe"
  cp "$app" "$work/probe/"
  cd "$work/probe"
  wine 60 ./probe_handler_app.exe > "$work/probe.raw" || true
  cd "$work"
  tr -d '\r' < "$work/probe.raw" > "$work/probe.out"
  [ "$rc" -eq 0 ] || fail "probe_handler_app.exe: exit status $rc, expected 0; its output:
$(cat "$work/probe.out")"
  printf '%s\n' 'a probe that returns: 00000000 \(as it should\)' \
    'a probe that touches a page not mapped: c0000005 \(as it should\)' \
    'a probe that raises c00000a1: (c00000a1|c0000005) \(as it should\)' \
    'a probe that returns after them: 00000000 \(as it should\)' > "$work/probe.want"
  [ "$(wc -l < "$work/probe.out")" -eq 4 ] && paste -d '\n' "$work/probe.want" "$work/probe.out" |
    while read -r want && read -r got; do printf '%s\n' "$got" | grep -Eqx -- "$want" || exit 1; done ||
    fail "probe_handler_app.exe does not print its four statuses as it should:
$(cat "$work/probe.out")"
  echo "wine64: probe_handler_app.exe: $(paste -sd '|' "$work/probe.out"), exit status 0"
}
probe_handler

# split <program> <side> <exit status> <expected> <pattern of a board line>:
# checks the exit status and the board lines of the program's output
# $work/<program>.<side>, and leaves the other lines in <...>.free.
split() {
  [ "$3" -eq "$4" ] || fail "$1 on $2: exit status $3, expected $4; its output:
$(cat "$work/$1.$2")"
  grep -v '^board: ' "$work/$1.$2" > "$work/$1.$2.free" || true
  grep '^board: ' "$work/$1.$2" > "$work/$1.$2.board" || fail "$1 on $2: no line beginning 'board: '"
  if bad=$(grep -Ev -- "$5" "$work/$1.$2.board"); then
    fail "$1 on $2: not a failure status: $bad"
  fi
}

# The programs: name, exit status, pattern of each line beginning "board: ".
t1=$(date +%s%N)
mkdir "$work/app" "$work/linux"
cp "$win"/bin/* "$work/app/"
while IFS='|' read -r name status board; do
  cp "$win/tests/exports/import/$name.exe" "$work/app/"
  cd "$work/app"
  wine 60 "./$name.exe" > "$work/$name.raw" || true
  tr -d '\r' < "$work/$name.raw" > "$work/$name.wine64"
  split "$name" wine64 "$rc" "$status" "$board"
  # No kvdiag.log to pick up here, and no warning about USERPROFILE missing.
  cd "$work/linux"
  rc=0
  USERPROFILE=$work/linux timeout 60 "$lin/tests/exports/import/$name" < /dev/null > "$work/$name.Linux" \
    2>> "$log" || rc=$?
  cd "$work"
  split "$name" Linux "$rc" "$status" "$board"
  diff -u --label "$name on Linux" --label "$name.exe on wine64" "$work/$name.Linux.free" "$work/$name.wine64.free" \
    > "$work/$name.diff" ||
    fail "$name prints on wine64 other than on Linux where no board is reached:
$(cat "$work/$name.diff")"
  nw=$(wc -l < "$work/$name.wine64.board")
  nl=$(wc -l < "$work/$name.Linux.board")
  [ "$nw" -eq "$nl" ] || fail "$name: $nw lines beginning 'board: ' on wine64, $nl on Linux"
  echo "wine64: $name.exe prints as on Linux ($(wc -l < "$work/$name.wine64.free") lines), then" \
    "$(paste -sd '|' "$work/$name.wine64.board"), exit status $status"
done <<'EOF'
hix_burst_app|1|^board: .*, failed 1\)$
libraries_app|0|^board: stat=fail \(.*\) [0-9]+$
EOF
echo "wine64: programs in $(since "$t1") s"

# threads_with_log: hix_threads_app.exe, two threads on the two instances of
# hix_burst.dll, in a fresh folder with what a hix_burst application ships
# (the DLL and the three runtime DLLs, nothing else) and an empty kvdiag.log,
# so that the library's log is on: the program must end with 0, and the log
# hold only whole lines (a status or text line of instance 0 or 1, or a
# repeat notice), both instances' among them, then the bare prefix of the
# unload.
threads_with_log() {
  t1=$(date +%s%N)
  dir=$work/threads
  mkdir "$dir"
  for f in hix_burst.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    cp "$win/bin/$f" "$dir/"
  done
  cp "$win/tests/exports/import/hix_threads_app.exe" "$dir/"
  : > "$dir/kvdiag.log"
  cd "$dir"
  wine 120 ./hix_threads_app.exe > "$work/threads.out" || true
  cd "$work"
  [ "$rc" -eq 0 ] || fail "hix_threads_app.exe with the log on: exit status $rc, expected 0; its output:
$(tr -d '\r' < "$work/threads.out")"
  tr -d '\r' < "$dir/kvdiag.log" > "$work/threads.log"
  line='[0-9]{7,} (\[[01]\] [a-z_]+ (-> stat=|: )[^[]*|last (line|[0-9]+ lines) repeated [0-9]+ times)'
  if torn=$(sed '$d' "$work/threads.log" | grep -aEnvx -- "$line"); then
    fail "hix_threads_app.exe: lines of the log that are not whole (line number: text): $(printf '%s\n' "$torn" | head -n 5 | cat -v | paste -sd '|' -)"
  fi
  tail -n 1 "$work/threads.log" | grep -aEqx '[0-9]{7,} ' ||
    fail "hix_threads_app.exe: the log does not end with the bare prefix of the unload: $(tail -n 1 "$work/threads.log")"
  for i in 0 1; do
    grep -aq "^[0-9]* \[$i\] hix_fini -> " "$work/threads.log" ||
      fail "hix_threads_app.exe: no line of instance $i in the log"
  done
  echo "wine64: hix_threads_app.exe with the log on: $(tr -d '\r' < "$work/threads.out"), $(wc -l < "$work/threads.log")" \
    "whole lines in the log, in $(since "$t1") s"
}
threads_with_log
echo "wine64: all checks passed in $(since "$t0") s"
