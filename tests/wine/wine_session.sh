# The wine64 session of a run of the Windows build (sourced by
# run_on_wine.sh and run_on_bus.sh, which set $me to their name first): a
# prefix of its own in a fresh temporary folder, with its own wineserver,
# stopped at the end (also on a failure); every wine call bounded in time.
# KV_WINE64 names the wine64 program (default /usr/lib/wine/wine64, where
# Debian keeps it); the wineserver is the one beside it. KV_WINE_SECONDS, when
# set, bounds every wine call to that many seconds (for the scripts' tests).

wine64=${KV_WINE64:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine64")/wineserver

# session_check_wine: stops the run when there is no wine64.
session_check_wine() {
  if [ ! -x "$wine64" ] || [ ! -x "$wineserver" ]; then
    echo "$me: no wine64 at $wine64 (with its wineserver beside it): install Debian's" \
      "wine64 (tools/install-deps.sh wine, as root)" >&2
    exit 1
  fi
}

# The seconds since the start of the run, to tenths.
since() { awk -v t0="$1" -v t1="$(date +%s%N)" 'BEGIN { printf "%.1f", (t1 - t0) / 1e9 }'; }

# session_start: the folder, its prefix and the traps. Everything of wine
# stays in the folder: the prefix, the server's socket (below TMPDIR) and what
# wine writes below HOME. No menu entries, no browser or .NET engine to look
# for, no display. Wine's standard error goes to $log.
session_start() {
  t0=$(date +%s%N)
  work=$(mktemp -d "${TMPDIR:-/tmp}/kv-wine.XXXXXX")
  log=$work/wine.log
  : > "$log"
  export WINEPREFIX="$work/prefix" TMPDIR="$work" HOME="$work/home"
  export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml="
  export WINEDEBUG=warn+debugstr
  unset DISPLAY WAYLAND_DISPLAY XDG_CONFIG_HOME XDG_DATA_HOME XDG_RUNTIME_DIR
  mkdir "$HOME"
  trap session_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# At the end, also on a failure: the prefix's wineserver and its processes
# stopped, the folder removed.
session_cleanup() {
  if [ -d "$WINEPREFIX" ]; then
    timeout 30 "$wineserver" -k > /dev/null 2>&1 || true
    timeout 30 "$wineserver" -w > /dev/null 2>&1 || true
  fi
  rm -rf "$work"
}

# bound <seconds>: the bound of a wine call.
bound() { echo "${KV_WINE_SECONDS:-$1}"; }

# settle <what>: waits until the wineserver has ended by itself (bounded), with
# every process of the prefix: wineboot returns before the prefix's set-up
# has ended.
settle() {
  timeout "$(bound 120)" "$wineserver" -w > /dev/null 2>&1 ||
    fail "the wineserver did not end within $(bound 120) s after $1"
}

fail() {
  echo "$me: FAILED: $*" >&2
  echo "$me: the last lines of wine's output:" >&2
  tail -n 30 "$log" >&2
  exit 1
}

# wine <seconds> <program and arguments>: standard error goes to the log,
# standard output to the caller; rc holds the exit status.
wine() {
  secs=$(bound "$1")
  shift
  rc=0
  timeout "$secs" "$wine64" "$@" < /dev/null 2>> "$log" || rc=$?
  [ "$rc" -ne 124 ] || fail "wine64 $* did not end within $secs s"
  return "$rc"
}

# session_prefix: makes the prefix.
session_prefix() {
  wine 300 wineboot -i > /dev/null || fail "the prefix was not made (wineboot -i, exit status $rc)"
  settle "the prefix's set-up"
  echo "wine64: fresh prefix in $(since "$t0") s"
}

# The messages of the DbgPrint records in the log from line $1 on (to line
# $2, at least $1 - 1, when given).
records() {
  if [ -n "${2:-}" ]; then
    head -n "$2" "$log" | tail -n "+$1"
  else
    tail -n "+$1" "$log"
  fi | tr -d '\r' | sed -n 's/^.*:warn:debugstr:[^ ]* [0-9a-f]*:[0-9a-f]*: //p'
}

# need_record <from line> <what, for the message> <pattern of the whole message>
need_record() {
  records "$1" | grep -Eqx -- "$3" || fail "$2: no record of the driver matches ^$3\$ (its records: $(records "$1" | paste -sd '|' -))"
}
