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
# The many-run results, also under Openbox, on a fixture made here with
# dezarun plan and dezarun sweep from the example files (a Latin hypercube
# of 12 runs, one of which fails, and a Morris design analysed): FmResults-sweep
# (a sweep's runs and envelope), FmResults-analysis (the Morris mu*-sigma
# plane), FmDisplayData-compare (the example run with another run's series
# dashed over it) and Menu-Recent (Files, Recent Files after those were opened).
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
# No shot changes the user's own recent lists.
XDG_CONFIG_HOME="$(mktemp -d)"
export XDG_CONFIG_HOME
trap 'rm -rf "$XDG_CONFIG_HOME"' EXIT
# The output window opens maximized: it gets a larger screen.
screen=800x600
case "$1" in FmDisplayData*|FmSeries|DlgScale|Stacked-DlgScale|Stacked-FmSeries) screen=1280x800 ;; esac
shot=("$root/build/dezadizoz-shot" "$1" "$out")
extra=()
case "$1" in
  FmResults-*|FmDisplayData-compare|Menu-Recent)
    command -v openbox >/dev/null 2>&1 || "$root/scripts/install-deps.sh" --screenshots
    [ -x "$root/build/dezarun" ] || "$root/scripts/build.sh"
    fixture="$(mktemp -d)"
    trap 'rm -rf "$XDG_CONFIG_HOME" "$fixture"' EXIT
    "$root/scripts/results-fixture.sh" "$fixture" >/dev/null
    case "$1" in
      FmResults-sweep) extra=("$fixture/lhs"); screen=1280x800 ;;
      FmResults-analysis) extra=("$fixture/morris"); screen=1280x800 ;;
      FmDisplayData-compare) extra=("$fixture/doc1-high.out"); screen=1280x800 ;;
      Menu-Recent) extra=("$fixture") ;;
    esac
    ;;
esac
shot+=("${extra[@]}")
case "$1" in
  Stacked-*|MainForm-stop-refused|FmResults-*|FmDisplayData-compare|Menu-Recent)
    # How windows stack is the window manager's doing: these need one.
    if ! command -v openbox >/dev/null 2>&1; then
      echo "screenshot.sh: $1 needs a window manager: scripts/install-deps.sh --screenshots" >&2
      exit 1
    fi
    QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 ${screen}x24" \
      bash -c 'openbox >/dev/null 2>&1 & wm=$!; sleep 1; "$@"; rc=$?; kill $wm; exit $rc' wm "${shot[@]}"
    ;;
  *) QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 ${screen}x24" "${shot[@]}" ;;
esac
