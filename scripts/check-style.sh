#!/usr/bin/env bash
# Keeps the written rules true: every C++ file in the formatter's style, and
# clang-tidy's bug-prone and performance checks (.clang-tidy) clean over the
# Qt-free code. Takes the build folder whose compile_commands.json to use.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-core}"

git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
run-clang-tidy -quiet -p "$build" -j "$(nproc 2>/dev/null || echo 2)" \
  "$(pwd)/src/(model|integration|files|run|ensemble|analysis|calibration|steady|commands)/.*\.cpp$" >"$log" 2>&1 || true
if grep -E "(warning|error): " "$log"; then
  echo "clang-tidy: findings above (see .clang-tidy)" >&2
  exit 1
fi
