#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
#   scripts/test.sh              the Release build in build/
#   scripts/test.sh --sanitize   the same suite built with AddressSanitizer and
#                                UndefinedBehaviorSanitizer in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc 2>/dev/null || echo 2)"

if [ "${1:-}" != "--sanitize" ]; then
  scripts/build.sh
  cd build
  ctest --output-on-failure --timeout 600 -j "$jobs"
  exit 0
fi

scripts/install-deps.sh
# Any report fails the test that caused it. Leaks are reported too, except
# those of the libraries under the desktop program (lsan.supp); the window
# tests run without a display. Set before building: test discovery runs the
# test programs.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$(pwd)/scripts/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ -f build-asan/CMakeCache.txt ] && ! grep -q "CMAKE_HOME_DIRECTORY:INTERNAL=$(pwd)$" build-asan/CMakeCache.txt; then
  rm -rf build-asan   # a build folder copied from another checkout
fi
if [ ! -f build-asan/CMakeCache.txt ]; then
  # -O2 with debug information, the flags of the Release build otherwise.
  cmake -S . -B build-asan "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEZA_SANITIZE=ON \
    -DDEZA_BUILD_BENCH=OFF
fi
cmake --build build-asan --parallel "$jobs"
cd build-asan
ctest --output-on-failure --timeout 900 -j "$jobs"
