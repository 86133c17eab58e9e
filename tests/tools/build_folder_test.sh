#!/bin/sh
# The build folder of the scripts that build: tools/check-build-folder.sh
# tells whether this user can make and write one; ./demo.sh stops with its
# own message naming a folder it cannot use (a relative KV_BUILD_DIR being
# taken under the source folder), and ./test.sh, which takes no build folder,
# says to clone the project anew. A path through a file stands for a folder
# that cannot be made, /proc/self for one that cannot be written: neither can
# be used by any user, root included. The scripts stop before they install
# or build anything.
# usage: build_folder_test.sh <source folder>
set -eu
src=$1
. "$(dirname "$0")/case_verdict.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
check="$src/tools/check-build-folder.sh"
touch "$work/file"
mkdir -p "$work/built" && touch "$work/built/CMakeFiles"

failed=0
# folder_case <what> <folder> <exit status> <whether it is a folder after>
folder_case() {
  rc=0
  out=$("$check" "$2" 2>&1) || rc=$?
  made=no
  [ ! -d "$2" ] || made=yes
  verdict "$1" "$rc" "$3" "a folder" "$made" "$4" "$out" ""
}
folder_case "a new folder is made" "$work/new/build" 0 yes
folder_case "an empty folder of this user's" "$work/new/build" 0 yes
folder_case "a path through a file cannot be made" "$work/file/build" 1 no
folder_case "a folder this user cannot write" /proc/self 1 yes
folder_case "a build whose CMakeFiles cannot be written" "$work/built" 1 yes
rc=0
out=$("$check" 2>&1) || rc=$?
verdict "no folder given" "$rc" 2 "" "" "" "$out" "^usage: tools/check-build-folder.sh <folder>$"

# script_case <what> <exit status> <pattern of its output> <command...>
script_case() {
  what=$1 status=$2 pattern=$3
  shift 3
  rc=0
  out=$("$@" 2>&1) || rc=$?
  verdict "$what" "$rc" "$status" "" "" "" "$out" "$pattern"
}
script_case "demo.sh: a relative KV_BUILD_DIR that cannot be made" 1 \
  "^demo: the build folder $src/README.md/build cannot be made or written by this user \(a relative KV_BUILD_DIR is taken under the source folder $src\); set KV_BUILD_DIR to a folder of your own" \
  env KV_BUILD_DIR=README.md/build "$src/demo.sh"
script_case "demo.sh: an absolute KV_BUILD_DIR that cannot be written" 1 \
  "^demo: the build folder /proc/self cannot be made or written by this user; set KV_BUILD_DIR to a folder of your own, for example KV_BUILD_DIR=\\\$HOME/kv-build ./demo.sh$" \
  env KV_BUILD_DIR=/proc/self "$src/demo.sh"

# A clone of test.sh and the check beside a file in the place of a build
# folder.
for dir in build build-tsan; do
  clone=$work/clone-$dir
  mkdir -p "$clone/tools"
  cp "$src/test.sh" "$clone/"
  cp "$check" "$clone/tools/"
  touch "$clone/$dir"
  script_case "test.sh: $dir cannot be made" 1 \
    "^test.sh: $clone/$dir cannot be made or written by this user; ./test.sh builds only in its own clone \(build/, build-win64/, build-asan/, build-tsan/\) and takes no build folder: clone the project anew into a folder of your own \(git clone --no-local -u 'git -c safe.directory=$clone/.git upload-pack' $clone <folder>, which git takes also when this clone is another user's\) and run ./test.sh there$" \
    "$clone/test.sh"
done
exit "$failed"
