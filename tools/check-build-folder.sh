#!/bin/sh
# Whether this user can make and write a build folder: makes it when it is
# missing, then makes and removes a file in it (and in its CMakeFiles/, when
# there is one), as the configure's own check does. Says nothing; exit status
# 0 when the folder can be used, 1 when not. CMake itself stops on a folder
# it cannot make, or an empty one it cannot write, with an error about a
# folder inside it before the configure's check runs: the scripts that build
# ask here first.
# usage: tools/check-build-folder.sh <folder>
if [ $# -ne 1 ]; then
  echo "usage: tools/check-build-folder.sh <folder>" >&2
  exit 2
fi
mkdir -p "$1" 2> /dev/null || exit 1
for d in "$1" "$1/CMakeFiles"; do
  [ "$d" = "$1" ] || [ -e "$d" ] || continue
  touch "$d/.kv-writable" 2> /dev/null || exit 1
  rm -f "$d/.kv-writable"
done
exit 0
