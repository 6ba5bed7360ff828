#!/usr/bin/env bash
# Installs with apt-get whatever the build, the tests and the desktop program
# need and the machine does not have yet. With --screenshots also what
# scripts/screenshot.sh and scripts/desktop-e2e.sh need beyond that (a window
# manager and a keyboard driver for the X server); nothing else needs them.
set -euo pipefail
screenshots=0
case "${1:-}" in
  "") ;;
  --screenshots) screenshots=1 ;;
  *) echo "usage: scripts/install-deps.sh [--screenshots]" >&2; exit 2 ;;
esac

packages=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev
          qt6-base-dev libqcustomplot-dev xvfb xauth
          # the second compiler and the fuzz targets' runtime
          clang libclang-rt-14-dev
          # the style checks (scripts/check-style.sh)
          clang-format clang-tidy
          # the many-run hosts
          libcli11-dev nlohmann-json3-dev libnetcdf-dev libnetcdf-c++4-dev netcdf-bin
          libboost-dev libeigen3-dev libnlopt-cxx-dev
          # the one-node Slurm of the cluster engine's tests (scripts/slurm-local.sh)
          slurmctld slurmd slurm-client munge
          # the SHA-256 of the files a sweep was made from
          libssl-dev
          # the Python module (import deza), its tests and its example
          pybind11-dev python3-dev python3-numpy python3-pandas python3-xarray python3-netcdf4
          python3-pytest python3-emcee python3-matplotlib
          # the R package (bindings/r), its tests and its example
          r-base-dev r-cran-rcpp r-cran-testthat r-cran-desolve)
if [ "$screenshots" -eq 1 ]; then packages+=(openbox xdotool); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo_cmd=()
elif command -v sudo >/dev/null 2>&1; then
  sudo_cmd=(sudo)
else
  echo "These packages are missing: ${missing[*]}" >&2
  echo "Install them as root:  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
