#!/usr/bin/env bash
# Saves a picture of one window of the desktop program, drawn by a real X
# server (Xvfb):  scripts/screenshot.sh WINDOW OUT.png
# WINDOW: MainForm, FmRunOptions, FmProgress, DlgReload, FmAbout, FmTrouble,
# DlgOpenParam (the parameter file dialog), MainForm-run, FmProgress-run,
# Menu-Calculate, Menu-Run, FmProgress-steady, or any other window name.
# Stacked-FmProgress, Stacked-DlgScale,
# Stacked-FmSeries and MainForm-stop-refused take the whole screen with a
# window manager (Openbox) arranging the windows. Builds the program first if
# needed.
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
case "$1" in FmDisplayData*|FmSeries|DlgScale|Stacked-DlgScale|Stacked-FmSeries) screen=1280x800 ;; esac
shot=("$root/build/dezadizoz-shot" "$1" "$out")
case "$1" in
  Stacked-*|MainForm-stop-refused)
    # How windows stack is the window manager's doing: these need one.
    if ! command -v openbox >/dev/null 2>&1; then
      echo "screenshot.sh: $1 needs a window manager: apt-get install -y openbox" >&2
      exit 1
    fi
    QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 ${screen}x24" \
      bash -c 'openbox >/dev/null 2>&1 & wm=$!; sleep 1; "$@"; rc=$?; kill $wm; exit $rc' wm "${shot[@]}"
    ;;
  *) QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 ${screen}x24" "${shot[@]}" ;;
esac
