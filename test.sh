#!/bin/sh
# Builds and runs every test: once as a normal build (build/), once with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/) and once with
# ThreadSanitizer (build-tsan/), and builds the user-mode libraries as Windows
# x64 DLLs and the driver image with the cross compiler (build-win64/), which
# then run under wine64 (tests/wine/run_on_wine.sh), the image end to end with
# a simulated board (tests/wine/run_on_bus.sh). Installs the Debian
# packages of the tests, of the cross build and of wine64 first when run as
# root.
# Fails on any failure, and on any sanitizer report. It builds in its own
# clone only and takes no build folder: in a clone this user may not write it
# stops first and says to clone the project anew.
# KV_LOWER_MMAP_RND_BITS=1 lets it lower vm.mmap_rnd_bits for ThreadSanitizer
# (as root, for the whole machine until the next reboot) when that is needed.
set -eu
cd "$(dirname "$0")"
# It builds in this clone only, into four folders of fixed names: each must
# be this user's to make and write, before anything is installed or built.
for dir in build build-win64 build-asan build-tsan; do
  if ! ./tools/check-build-folder.sh "$dir"; then
    echo "test.sh: $(pwd)/$dir cannot be made or written by this user; ./test.sh builds only in its own clone" \
      "(build/, build-win64/, build-asan/, build-tsan/) and takes no build folder: clone the project anew" \
      "into a folder of your own (git clone --no-local -u 'git -c safe.directory=$(pwd)/.git upload-pack' $(pwd) <folder>," \
      "which git takes also when this clone is another user's) and run ./test.sh there" >&2
    exit 1
  fi
done
./tools/install-deps.sh test cross wine
# ThreadSanitizer programs must start here before any is built or run; the
# check changes no machine setting unless asked (see the script).
./tools/check-tsan-layout.sh
jobs=$(nproc 2>/dev/null || echo 4)

build() {
  dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j "$jobs"
}

check() {
  (cd "$1" && ctest --output-on-failure -j "$jobs")
}

build build
check build
# The user-mode libraries as Windows x64 DLLs and the driver image
# (build-win64/), cross-compiled; the build checks their tables. Under wine64
# the image starts and stops as a kernel service, and the DLLs' two programs
# print what the same programs of the normal build print
# (tests/wine/run_on_wine.sh); then the image runs end to end below the DLLs
# with the test bus's simulated board, against the normal build's programs
# (tests/wine/run_on_bus.sh). The two runs go beside the sanitizer build (they
# only read build/ and build-win64/, and mostly wait on wine), in a process
# group of their own, stopped when this script ends first; their output is
# printed once they have ended.
build build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
wine_out=build-win64/wine-runs.out
setsid sh -c 'tests/wine/run_on_wine.sh build-win64 build && tests/wine/run_on_bus.sh build-win64 build' \
  > "$wine_out" 2>&1 &
wine_runs=$!
trap 'kill -TERM "-$wine_runs" 2> /dev/null || true' EXIT
# The shell ends on an interrupt or a stop without its exit trap otherwise.
trap 'exit 130' INT
trap 'exit 143' TERM
build build-asan -DKV_SANITIZE=ON -DKV_BENCH=OFF
wine_rc=0
wait "$wine_runs" || wine_rc=$?
trap - EXIT INT TERM
cat "$wine_out"
if [ "$wine_rc" -ne 0 ]; then
  echo "test.sh: the runs under wine64 failed (above)" >&2
  exit 1
fi
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 check build-asan
build build-tsan -DKV_SANITIZE_THREAD=ON -DKV_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 check build-tsan
echo "all tests passed (normal, address and thread sanitizer builds; Windows build run under wine64)"
