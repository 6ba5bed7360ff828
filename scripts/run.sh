#!/usr/bin/env bash
# Sets up, builds and runs the bundled example through the command-line host.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
out="build/deza-example.out"
echo "Running the example: examples/deza.par with examples/deza.drr, 0 to 60000 s in steps of 60 s"
build/dezarun --params examples/deza.par --drivers examples/deza.drr --output "$out" \
  --start 0 --stop 60000 --step 60 --output-step 600
echo "Output file: $out"
