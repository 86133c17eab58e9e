#!/bin/sh
# Judges the results of run_on_bus.sh (its folder of results; the tests judge
# saved results with one rule broken at a time, tests/wine/bus_results/):
# - every case of bus_cases (the demo's), hix_burst_app and devif_app
#   printed on wine64 what the same program printed on Linux, line for line,
#   and ended with the same exit status; each case is printed with both
#   sides' counts. devif_app's one known difference: a name the card module
#   refuses is refused at the open on Linux, at the check on wine64 (wine
#   does not wait for the create's result; the bridge answers the handle's
#   requests with the refused create's status), with wine's error number for
#   STATUS_NO_SUCH_DEVICE (433) for the stand-in's (55);
# - in each of those cases the board took from the host on wine64 what it
#   took on Linux: per OUT endpoint and for the memory writes of the
#   firmware downloads, the same number of transfers and bytes and the same
#   digest of them; the bus pended bulk INs in the case (its share,
#   bus_cases) and every one that did not end at once ended (completed,
#   cancelled, or failed when the board went), none still waiting;
#   devif_app's data down reached the board as the pattern sent;
# - the image's records hold no error line (a line of an error format of the
#   driver's sources, whatever its conversions, or a board line with a status
#   that is not good), nor the bus any "error:" line (the bridge's among them:
#   a link of the image that is missing or names another device, a probe in
#   KernelMode of a program's memory), but for the expected ones: devif_app's
#   two mappings that fail at the bad address, its two that fail at an
#   address of the kernel half and its two refused names, in this order, each
#   mapping right after the bridge's probe raised (its down records in
#   read-only memory map: a lock of them for writing would add a failure); in
#   the unplug and removal cases, failed transfers of the gone board
#   (0xc000009d);
# - the bridge found the image's link naming the image's device, and only
#   then pointed it at its own names;
# - the bus's log shows the URBs of the image's road: the device and
#   configuration descriptors, the selected configuration with its
#   interface, the idle and the operating downloads, bulk transfers both
#   ways on both channels (a bulk IN completed at once or after it pended);
# - the unplug case: wine's surprise removal and removal reached the image
#   and it removed the board, its handle's close was handed to it, and the
#   bus no longer reports the board; the order of the close and the removal
#   is printed;
# - the removal case: the board's device was removed while a handle to it
#   was open (the close is handed to the image after its removal), a request
#   on the handle then failed with ERROR_DEVICE_NOT_CONNECTED and the close
#   succeeded, and the program ended with the exit status 0;
# - wine printed nothing but its notes of stubs and the debug records while
#   the cases ran (no error, no exception, no stop), but for wineboot's
#   failure to run winemenubuilder, which the run turns off.
# Every record is matched whole, never as a part of a line.
# usage: tests/wine/check_on_bus.sh <results>
# Exit status 0 when every check holds, 1 when one does not, 2 on bad usage.
set -eu
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: tests/wine/check_on_bus.sh <results of run_on_bus.sh>" >&2
  exit 2
fi
res=$1
here=$(cd "$(dirname "$0")" && pwd)
# The driver's sources (KV_CHECK_DRIVER names others, for the tests).
driver=$(cd "${KV_CHECK_DRIVER:-$here/../../driver}" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv-check.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failed=0

bad() {
  printf '%s\n' "check_on_bus: FAILED: $*"
  failed=1
}

# has <file> <what> <pattern of a whole line>
has() {
  grep -Eqx -- "$3" "$1" 2> /dev/null || bad "$2: no line of $(basename "$1") is ^$3\$"
}

# summary <file>: the lines with counts or a failure, on one line; else
# how many lines.
summary() {
  grep -E '^(burst [0-9]+: |count0=|error: )' "$1" | paste -sd ';' - | grep . ||
    echo "$(wc -l < "$1") lines"
}

# same <case> [sed script for the wine64 side]
same() {
  for side in wine64 Linux; do
    if [ ! -f "$res/$1.$side" ] || [ ! -f "$res/$1.$side.status" ]; then
      bad "$1: no output of $side"
      return
    fi
  done
  sed -e "${2:-}" "$res/$1.wine64" > "$tmp/wine64"
  if ! diff -u --label "$1 on Linux" --label "$1 on wine64" "$res/$1.Linux" "$tmp/wine64" > "$tmp/diff"; then
    bad "$1 prints on wine64 other than on Linux:"
    cat "$tmp/diff"
  fi
  ws=$(cat "$res/$1.wine64.status")
  ls=$(cat "$res/$1.Linux.status")
  [ "$ws" = "$ls" ] || bad "$1: exit status $ws on wine64, $ls on Linux"
  echo "check_on_bus: $1: wine64 $(summary "$res/$1.wine64") (exit status $ws) | Linux $(summary "$res/$1.Linux") (exit status $ls)"
}

# The demo's cases, the import side's program, the device interface.
grep -v '^#' "$here/bus_cases" | while IFS='|' read -r name args; do
  same "$name"
done > "$tmp/same"
cat "$tmp/same"
! grep -q '^check_on_bus: FAILED' "$tmp/same" || failed=1
same hix_burst_app
same devif_app 's/^\(\\[a-z]\{3\}\\[0-9]: refused \)(error 433 at the check)$/\1(error 55 at the open)/'

# received <case>: the board's figures on both sides, and the bus's bulk INs.
received() {
  case_name=$1
  for side in wine64 Linux; do
    if ! grep -Eq '^(memory writes|ep 0x[0-9a-f]{2}): ' "$res/$case_name.received.$side" 2> /dev/null; then
      bad "$case_name: no figures of what the board received on $side"
      return
    fi
  done
  grep -Ev '^bulk in: ' "$res/$case_name.received.wine64" > "$tmp/wine64"
  if ! diff -u --label "$case_name: the board received on Linux" --label "$case_name: the board received on wine64" \
    "$res/$case_name.received.Linux" "$tmp/wine64" > "$tmp/diff"; then
    bad "$case_name: the board received on wine64 other than on Linux:"
    cat "$tmp/diff"
  fi
  counts=$(grep -Ex 'bulk in: pended=[0-9]+ waited=[0-9]+ completed=[0-9]+ cancelled=[0-9]+ failed=[0-9]+ still=[0-9]+' \
    "$res/$case_name.received.wine64" | sed 's/^bulk in: //')
  if [ -z "$counts" ]; then
    bad "$case_name: no count of the bus's pended bulk INs"
    return
  fi
  # The six counts in their order: pended, waited, completed, cancelled,
  # failed, still waiting.
  # shellcheck disable=SC2046
  set -- $(printf '%s\n' "$counts" | sed 's/[a-z]*=//g')
  [ "$1" -gt 0 ] || bad "$case_name: no bulk IN pended ($counts)"
  if [ $(($1 + $2)) -ne $(($3 + $4 + $5)) ] || [ "$6" -ne 0 ]; then
    bad "$case_name: a pended bulk IN never completed ($counts)"
  fi
  echo "check_on_bus: $case_name: on wine64 the board received $(grep -E '^(memory writes|ep 0x0[24]):' "$tmp/wine64" |
    sed 's/, digest.*//' | paste -sd ';' -); bulk in: $counts"
}
{ grep -v '^#' "$here/bus_cases" | cut -d'|' -f1; echo hix_burst_app; echo devif_app; } > "$tmp/cases"
while read -r name; do
  received "$name"
done < "$tmp/cases" > "$tmp/received"
cat "$tmp/received"
! grep -q '^check_on_bus: FAILED' "$tmp/received" || failed=1
# devif_app's data down: the board's copy is the pattern sent (channel 1's
# figures as tests/wine/e2e/devif_app.received gives them).
grep -qxF -f "$here/e2e/devif_app.received" "$res/devif_app.received.wine64" 2> /dev/null ||
  bad "devif_app: the board's copy of the data down is not the pattern sent: $(grep '^ep 0x04: ' \
    "$res/devif_app.received.wine64" 2> /dev/null)"

# The error lines: the driver's error formats (its class 0x1 lines, but the
# two entry lines) as whole records, a board line with a status that is not
# good, and the bus's own.
grep -ho 'fWmErr, "[^"]*"' "$driver"/*.cpp | sed 's/^fWmErr, "//; s/"$//' |
  grep -v '^entry version=\|^debug=' |
  sed 's/[][\.*^$()+?{}|]/\\&/g; s/%[-0-9.]*l*[dxXuspw]s\{0,1\}/.*/g; s/^/^kqir[0-9]*: /; s/$/$/' > "$tmp/errors"
# Each use of the class in the sources must have given its format.
[ "$(grep -ho 'fWmErr, "' "$driver"/*.cpp | wc -l)" -eq "$(grep -ho 'fWmErr' "$driver"/*.cpp | wc -l)" ] &&
  [ -s "$tmp/errors" ] || bad "not every error format of $driver/*.cpp was read (a format not on the line of its class?)"
echo '^kqir[0-9]*: .* \(stat=[0-9a-f]+ \(.*\)\)$' >> "$tmp/errors"
echo '^kvbus: error: ' >> "$tmp/errors"
errors() { grep -E -f "$tmp/errors" "$res/$1.records" 2> /dev/null || true; }
for f in "$res"/*.records; do
  name=$(basename "$f" .records)
  case $name in
    devif_app)
      errors devif_app > "$tmp/got"
      printf '%s\n' "kqir0: can't map data down \\(.*\\)" "kqir0: can't map control up \\(.*\\)" \
        "kqir0: can't map control down \\(.*\\)" "kqir0: can't map data up \\(.*\\)" \
        "kqir0: can't open qir\\\\2" "kqir0: no driver for vaq\\\\0" > "$tmp/want"
      if [ "$(wc -l < "$tmp/got")" -ne 6 ] || ! paste -d '\n' "$tmp/want" "$tmp/got" |
        awk 'NR % 2 == 1 { p = $0; next } $0 !~ "^" p "$" { exit 1 }'; then
        bad "devif_app: the image's error records are not the four failed mappings and the two refused names:" \
          "$(paste -sd '|' "$tmp/got")"
      fi
      while IFS='|' read -r what where range why; do
        grep -A1 -Ex -- "kvbus: bridge: the caller's $range $why: the probe raises STATUS_ACCESS_VIOLATION" "$f" |
          grep -Eqx -- "kqir0: can't map $what \\(.*\\)" ||
          bad "devif_app: no record 'can't map $what' right after the bridge's probe of the $where raised"
      done <<'EOF2'
data down|bad address|0+1000\+16|cannot be read
control up|bad address|0+1000\+128|cannot be read
control down|kernel address|[Ff]{4}800000001000\+8|does not lie in the user half
data up|kernel address|[Ff]{4}800000001000\+512|does not lie in the user half
EOF2
      ;;
    unplug | removal)
      errors "$name" | grep -Ev "^kqir0: Error 0xc000009d trying " > "$tmp/got" &&
        bad "$name: error records other than failed transfers of the gone board: $(paste -sd '|' "$tmp/got")"
      ;;
    *)
      errors "$name" > "$tmp/got"
      [ ! -s "$tmp/got" ] || bad "$name: error records: $(paste -sd '|' "$tmp/got")"
      ;;
  esac
done

# The URBs of the image's road, in the bus's log.
cat "$res"/*.records > "$tmp/all"
while IFS='|' read -r what pattern; do
  has "$tmp/all" "the bus's log: $what" "$pattern"
done <<'EOF'
device descriptor|kvbus: urb get descriptor: type=1 index=0 len=18 -> 18
configuration descriptor|kvbus: urb get descriptor: type=2 index=0 len=[0-9]+ -> [0-9]+
select configuration|kvbus: urb select configuration: value=1 total=[0-9]+ x=0
its interface|kvbus: urb select configuration: interface 0 alt 1 endpoints=6 pipes=6 x=0
idle download|kvbus: board runs gid_firmware \([0-9]+ writes\)
operating download|kvbus: board runs qir_firmware \([0-9]+ writes\)
firmware write|kvbus: urb vendor device: dir=out request=0xa0 value=0xe600 index=0x0 len=1 x=0
channel 0 down|kvbus: urb bulk out ep=0x2 len=[0-9]+ mdl=[01] x=0
channel 0 up|kvbus: urb bulk in ep=0x86 len=[0-9]+( mdl=[01]: |: pended, )x=0 cb=[0-9]+
channel 1 down|kvbus: urb bulk out ep=0x4 len=[0-9]+ mdl=[01] x=0
channel 1 up|kvbus: urb bulk in ep=0x88 len=[0-9]+( mdl=[01]: |: pended, )x=0 cb=[0-9]+
EOF

# The image's link, found naming its device before the bridge pointed it at
# its names.
has "$res/install.records" "the image's link" \
  'kvbus: bridge: kavorqir.s link \\\?\?\\ZEDOZ_EVU_0 names its device \\Device\\ZEDOZ_EVU_0: pointed at \\KvBridge\\ZEDOZ_EVU_0 \(0x0, 0x0\)'

# The removals.
for name in unplug removal; do
  f=$res/$name.records
  has "$f" "$name: the surprise removal" 'kqir0: pnp 0x17 \(IRP_MN_SURPRISE_REMOVAL\)'
  has "$f" "$name: the removal" 'kqir0: pnp 0x2 \(IRP_MN_REMOVE_DEVICE\)'
  has "$f" "$name: the board removed" 'kqir0: pnp removal'
  has "$f" "$name: the close" 'kvbus: bridge: close of \\qir\\0 handed to kavorqir'
done
has "$res/unplug.bus" "unplug: the bus" 'bus: child=0 started=0 gone=1 program=[0-9]+'
order=$(grep -Ex 'kqir0: pnp removal|kvbus: bridge: close of \\qir\\0 handed to kavorqir' "$res/unplug.records" |
  head -n 1 | sed 's/.*pnp removal$/removal, then close/; s/.*kavorqir$/close, then removal/')
echo "check_on_bus: unplug: the image's board ${order:-neither removed nor closed}"
if [ "$(grep -Ex 'kqir0: pnp removal|kvbus: bridge: close of \\qir\\0 handed to kavorqir' "$res/removal.records" |
  paste -sd '|' -)" != 'kqir0: pnp removal|kvbus: bridge: close of \qir\0 handed to kavorqir' ]; then
  bad "removal: the board was not removed before the open handle's close"
fi
printf '%s\n' '\qir\0: open' "the board's device was removed while \\qir\\0 is open" \
  '\qir\0: a request after the removal: (error 1167 at the check)' '\qir\0: closed' > "$tmp/want"
if ! diff -u --label "removal_app as expected" --label "removal_app on wine64" "$tmp/want" "$res/removal.wine64" \
  > "$tmp/diff"; then
  bad "removal_app printed other than expected:"
  cat "$tmp/diff"
fi
rs=$(cat "$res/removal.wine64.status" 2> /dev/null || echo none)
[ "$rs" = 0 ] || bad "removal_app: exit status $rs, expected 0"

# Wine's other lines while the cases ran.
for f in "$res"/*.wine; do
  grep -v 'err:wineboot:process_run_key Error running cmd L"C:\\\\windows\\\\system32\\\\winemenubuilder.exe' "$f" \
    > "$tmp/got" || true
  [ ! -s "$tmp/got" ] || bad "wine printed in $(basename "$f" .wine): $(head -n 5 "$tmp/got" | paste -sd '|' -)"
done

[ "$failed" -eq 0 ] || exit 1
echo "check_on_bus: all checks passed"
