#!/usr/bin/env bash
# Makes result folders of the example files in DIR for the screenshots and
# the desktop end-to-end check:  scripts/results-fixture.sh DIR
#   DIR/lhs     a sweep of a 12-run Latin hypercube; one run fails (the
#               integrator gives up at the high end of q)
#   DIR/morris  a sweep of a Morris design (4 factors, 6 trajectories) and
#               its analysis, morris.csv
#   DIR/base.out  the example run
#   DIR/doc1-high.out  the run the screenshots chart (to 3e6 s, output every
#               600 s) with DOC1 = 120 and Kmc = 60, to compare with
# About 3 seconds on one core. Needs build/dezarun.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: scripts/results-fixture.sh DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
dezarun="$root/build/dezarun"
mkdir -p "$1"
cd "$1"
cp "$root/examples/deza.par" "$root/examples/deza.drr" "$root/examples/sensitivity-space.csv" .
run=(--params deza.par --drivers deza.drr --start 0 --stop 600000 --step 60 --output-step 6000)

cat > lhs-space.csv <<'SPACE'
name,low,high,distribution
a,2e-5,8e-5
Cmax,3e-4,1.2e-3,loguniform
q,1e-5,3e-4,loguniform
SPACE
rm -rf lhs morris
"$dezarun" plan lhs --space lhs-space.csv --params deza.par --n 12 -o lhs.csv
# Exit status 1: a run failed, as intended.
rc=0
"$dezarun" sweep lhs.csv "${run[@]}" --keep DOC1,BC1 --full --out lhs --jobs 1 --no-progress || rc=$?
[ "$rc" -le 1 ] || exit "$rc"
grep -q ',failed,' lhs/status.csv || { echo "results-fixture.sh: no run of lhs failed" >&2; exit 1; }

"$dezarun" plan morris --space sensitivity-space.csv --params deza.par --trajectories 6 -o morris.csv
"$dezarun" sweep morris.csv "${run[@]}" --keep BC1,DOC1 --out morris --jobs 1 --no-progress
"$dezarun" analyze morris morris --bootstrap 200

"$dezarun" "${run[@]}" --output base.out --no-progress
"$dezarun" --params deza.par --drivers deza.drr --start 0 --stop 3000000 --step 60 --output-step 600 \
  --set DOC1=120 --set Kmc=60 --output doc1-high.out --no-progress
