#!/usr/bin/env bash
# The desktop program driven from the keyboard as a user drives it, under a
# real X server (Xvfb) with a window manager (Openbox), keys sent by xdotool:
# Files, Open Results Folder... (Ctrl+Shift+O) on a sweep's folder made by
# scripts/results-fixture.sh; the results window must come up titled with the
# folder, and its chart, saved with Save Chart As... (Alt+A), must show the
# envelope's median. About 15 seconds. Not part of the test suite: it needs
# a display server and a window manager (scripts/install-deps.sh
# --screenshots). Exit status 0 passed, 1 failed, 77 skipped (tools missing).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# Each step's failure says what the user would have seen missing.
step() { echo "desktop-e2e.sh: $*" >&2; }
# A window by its title; every wait is bounded.
find_window() {
  local id
  id="$(timeout 20 xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -1)" || true
  [ -n "$id" ] && echo "$id"
}

drive() {
  local folder="$1" png="$2" main dialog results saver
  main="$(find_window '^Deza Dizoz$')" || { step "the main window never showed"; return 1; }
  xdotool windowactivate --sync "$main"
  xdotool key --clearmodifiers ctrl+shift+o
  dialog="$(find_window '^Open Results Folder$')" || { step "Ctrl+Shift+O showed no folder chooser"; return 1; }
  xdotool windowactivate --sync "$dialog"
  xdotool key ctrl+a
  xdotool type --delay 15 "$folder"
  sleep 0.5
  xdotool key Return
  # A completion list, when one opened, takes the first Return.
  sleep 0.5
  if xdotool search --onlyvisible --name '^Open Results Folder$' >/dev/null 2>&1; then xdotool key Return; fi
  results="$(find_window "^Sweep Results - $folder\$")" ||
    { step "no results window titled Sweep Results - $folder"; return 1; }
  xdotool windowactivate --sync "$results"
  xdotool key --clearmodifiers alt+a
  saver="$(find_window '^Save Chart As$')" || { step "Alt+A showed no Save Chart As dialog"; return 1; }
  xdotool windowactivate --sync "$saver"
  xdotool key ctrl+a
  xdotool type --delay 15 "$png"
  sleep 0.5
  xdotool key Return
  for _ in $(seq 50); do [ -s "$png" ] && break; sleep 0.2; done
  [ -s "$png" ] || { step "Save Chart As wrote no $png"; return 1; }
  xdotool windowactivate --sync "$results"
  xdotool key Escape
  xdotool windowactivate --sync "$main"
  xdotool key --clearmodifiers alt+f x
}

session() {
  openbox >/dev/null 2>&1 &
  local wm=$! ok=1
  "$root/build/dezadizoz" >"$work/dezadizoz.log" 2>&1 &
  local app=$!
  if drive "$@"; then ok=0; fi
  for _ in $(seq 25); do kill -0 "$app" 2>/dev/null || break; sleep 0.2; done
  kill "$app" 2>/dev/null || true
  kill "$wm" 2>/dev/null || true
  return $ok
}

# Inside the X server: the session itself (the script runs itself there).
if [ "${1:-}" = "--inside" ]; then
  work="$2"
  session "$work/lhs" "$3"
  exit
fi

for tool in xvfb-run openbox xdotool python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "desktop-e2e.sh: skipped: $tool is missing (scripts/install-deps.sh --screenshots)" >&2
    exit 77
  fi
done
for program in dezadizoz dezarun; do
  [ -x "$root/build/$program" ] || { echo "desktop-e2e.sh: build/$program is missing (scripts/build.sh)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$root/scripts/results-fixture.sh" "$work" >/dev/null 2>&1
# No run changes the user's own settings (the recent lists).
export XDG_CONFIG_HOME="$work/config"
export QT_QPA_PLATFORM=xcb

png="$work/envelope.png"
if ! xvfb-run -a -s "-screen 0 1280x800x24" "$0" --inside "$work" "$png"; then
  echo "desktop-e2e.sh: FAILED (the program's output: $(tr '\n' ' ' <"$work/dezadizoz.log"))" >&2
  exit 1
fi

# The envelope's median is drawn in pure blue: count its pixels in the PNG.
python3 - "$png" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
pos, idat, width = 8, b"", 0
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        assert depth == 8 and colour in (2, 6), "unexpected PNG format"
        bpp = 3 if colour == 2 else 4
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
raw = zlib.decompress(idat)
stride = width * bpp
prev = bytearray(stride)
blue = 0
for y in range(height):
    f = raw[y * (stride + 1)]
    line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    for x in range(0, stride, bpp):
        r, g, bl = line[x], line[x + 1], line[x + 2]
        blue += r < 40 and g < 40 and bl > 220
    prev = line
if blue < 100:
    sys.exit("desktop-e2e.sh: FAILED: the saved chart shows no envelope median (%d blue pixels)" % blue)
print("desktop-e2e.sh: passed: the sweep folder opened from the keyboard and its envelope shows (%d px of median)" % blue)
PY
