#!/usr/bin/env bash
# Sets up, builds and runs the program: the desktop program when a display is
# available (started in examples/ so that its file dialogs open there),
# otherwise the bundled example through the command-line host.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  cd examples
  exec ../build/dezadizoz
fi
out="build/deza-example.out"
echo "No display: running the example through dezarun instead of the desktop program."
echo "Running the example: examples/deza.par with examples/deza.drr, 0 to 60000 s in steps of 60 s"
build/dezarun --params examples/deza.par --drivers examples/deza.drr --output "$out" \
  --start 0 --stop 60000 --step 60 --output-step 600
echo "Output file: $out"
# A chart of a few state variables of the run, drawn without a display.
png="build/deza-example.png"
build/dezaplot "$out" --series "Dissolved Org Carbon @0,Bacterial carbon @0,Carbon in predator @0,Dissolved nitrogen @0" \
  --png "$png" --size 1024x640
echo "Chart: $png"
