#!/usr/bin/env bash
# Saves a picture of one window of the desktop program, drawn by a real X
# server (Xvfb):  scripts/screenshot.sh WINDOW OUT.png
# WINDOW: MainForm, FmRunOptions, FmProgress, DlgReload, FmAbout, FmTrouble,
# DlgOpenParam (the parameter file dialog), MainForm-run, FmProgress-run,
# or any other window name. Builds the program first if needed.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: scripts/screenshot.sh WINDOW OUT.png" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
[ -x "$root/build/dezadizoz-shot" ] || "$root/scripts/build.sh"
command -v xvfb-run >/dev/null 2>&1 || "$root/scripts/install-deps.sh"
cd "$root/examples"
# The output window opens maximized: it gets a larger screen.
screen=800x600
case "$1" in FmDisplayData*|FmSeries|DlgScale) screen=1280x800 ;; esac
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 ${screen}x24" "$root/build/dezadizoz-shot" "$1" "$out"
