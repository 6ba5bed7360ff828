#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
#   scripts/test.sh              the Release build in build/ (warnings are
#                                errors), the Qt-free core build with gcc in
#                                build-core/ and with clang in build-clang/,
#                                a short run of each fuzz target, and the
#                                format and clang-tidy checks
#   scripts/test.sh --sanitize   the same suite built with AddressSanitizer and
#                                UndefinedBehaviorSanitizer in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc 2>/dev/null || echo 2)"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

# Seconds taken by each step, printed at the end.
timings=()
step() {
  local name="$1"; shift
  local t0=$SECONDS
  "$@"
  timings+=("$name: $((SECONDS - t0)) s")
}

# A build folder copied from another checkout is configured for that one.
fresh_build_dir() {
  if [ -f "$1/CMakeCache.txt" ] && ! grep -q "CMAKE_HOME_DIRECTORY:INTERNAL=$(pwd)$" "$1/CMakeCache.txt"; then
    rm -rf "$1"
  fi
}

# Configures (once) and builds a tree, then runs its tests.
build_and_test() {
  local dir="$1" timeout="$2"; shift 2
  fresh_build_dir "$dir"
  if [ -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" "$@" >/dev/null
  else
    cmake -S . -B "$dir" "${generator[@]}" "$@"
  fi
  cmake --build "$dir" --parallel "$jobs"
  (cd "$dir" && ctest --output-on-failure --timeout "$timeout" -j "$jobs")
}

if [ "${1:-}" != "--sanitize" ]; then
  scripts/install-deps.sh
  export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
  step "desktop and core, gcc" build_and_test build 600 -DCMAKE_BUILD_TYPE=Release -DDEZA_WERROR=ON
  # What a cluster node builds: no Qt may creep into the core.
  # The Python module is built and tested once, by the first tree.
  step "core without Qt, gcc" build_and_test build-core 600 -DCMAKE_BUILD_TYPE=Release -DDEZA_GUI=OFF \
    -DDEZA_WERROR=ON -DDEZA_BUILD_BENCH=OFF -DDEZA_PYTHON=OFF -DDEZA_R=OFF
  # A numeric core that only one compiler has seen is a risk.
  step "core without Qt, clang" build_and_test build-clang 600 -DCMAKE_BUILD_TYPE=Release -DDEZA_GUI=OFF \
    -DDEZA_WERROR=ON -DDEZA_BUILD_BENCH=OFF -DDEZA_PYTHON=OFF -DDEZA_R=OFF -DCMAKE_CXX_COMPILER=clang++
  # A reader change that crashes on a known input fails here.
  step "fuzz targets, 30 s each" scripts/fuzz.sh 30
  # The formatter's style and clang-tidy's checks, over the core build's files.
  step "format and clang-tidy" scripts/check-style.sh build-core
  printf '%s\n' "${timings[@]}"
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
# -O2 with debug information, the flags of the Release build otherwise.
step "sanitizers, gcc" build_and_test build-asan 900 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEZA_SANITIZE=ON \
  -DDEZA_BUILD_BENCH=OFF -DDEZA_PYTHON=OFF
printf '%s\n' "${timings[@]}"
