#!/usr/bin/env bash
# The desktop program driven from the keyboard as a user drives it, under a
# real X server (Xvfb) with a window manager (Openbox), keys sent by xdotool:
#   scripts/desktop-e2e.sh [CHECK...]     (all four when none is named)
# CHECK:
#   sweep         Files, Open Results Folder... (Ctrl+Shift+O) on a sweep's
#                 folder made by scripts/results-fixture.sh: the results window
#                 comes up titled with the folder, and its chart, saved with
#                 Save Chart As... (Alt+A), shows the envelope's median.
#   rerun-chart   a run (stop 60000), Output, Chart, a series, Update Chart,
#                 Close Display; stop 600000 typed and Run (Alt+R) pressed at
#                 once (the run must read the box), Output, Chart: the
#                 chart as it opens is the one Update Chart then draws, and
#                 not the first run's (compared as saved pictures).
#   series-limit  in the chart's series list Ctrl+A, Update Chart: exactly one
#                 message box, none after Enter, none on a second Update Chart.
#   param-edit    Edit, Parameters, a value typed, Enter, OK; Files, Parameter
#                 File, Save...: the file holds the typed value, every other
#                 line as it was.
# Each check has its own folder, X server and program. About a minute and a
# half in all. Not part of the test suite: it needs a display server and a window
# manager (scripts/install-deps.sh --screenshots). Exit status 0 passed,
# 1 failed (naming the check and step), 2 usage, 77 skipped (tools missing).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
all_checks=(sweep rerun-chart series-limit param-edit)
# Each step's failure says what the user would have seen missing.
step() { echo "desktop-e2e.sh: $check: $*" >&2; }
# A window by its title; every wait is bounded (20 s unless told).
find_window() {
  local id
  id="$(timeout "${2:-20}" xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -1)" || true
  [ -n "$id" ] && echo "$id"
}
# What is on the screen, for a failure's message.
windows_up() { xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | paste -sd '|' -; }
count_windows() { xdotool search --onlyvisible --name "$1" 2>/dev/null | wc -l; }
# A window that must go: true once it has.
gone() {
  for _ in $(seq 50); do
    [ "$(count_windows "$1")" -eq 0 ] && return 0
    sleep 0.2
  done
  return 1
}
key() {
  xdotool key --clearmodifiers "$@"
  sleep 0.3
}
type_text() {
  xdotool type --delay 15 "$1"
  sleep 0.2
}

# A typed name into a file dialog; a completion list, when one opened, takes
# the first Return.
answer_dialog() {
  local title="$1" text="$2" dialog
  dialog="$(find_window "^$title\$")" || return 1
  xdotool windowactivate --sync "$dialog"
  xdotool key ctrl+a
  type_text "$text"
  sleep 0.3
  xdotool key Return
  sleep 0.5
  if xdotool search --onlyvisible --name "^$title\$" >/dev/null 2>&1; then xdotool key Return; fi
}

main_window() {
  local main
  # The first start of the program on a busy machine takes a while.
  main="$(find_window '^Deza Dizoz$' 60)" || { step "the main window never showed (windows up: $(windows_up))"; return 1; }
  xdotool windowactivate --sync "$main"
}

# The run's files and times typed into the main window's boxes, each reached
# by its label's accelerator. The stop time comes before the time step: an
# output step is made to fit the run length known when the step is left. A
# time step of 60 makes the output step follow it, which the program says in
# an information box.
set_up_run() {
  local stop="$1"
  main_window || return 1
  key alt+p
  key ctrl+a
  type_text "$work/deza.par"
  key alt+d
  key ctrl+a
  type_text "$work/deza.drr"
  key alt+u
  key ctrl+a
  type_text "$work/run.out"
  set_stop "$stop"
  key alt+m
  key ctrl+a
  type_text 60
  key Return
  local info
  while info="$(find_window '^Information$' 3)"; do
    xdotool windowactivate --sync "$info"
    key Return
    sleep 0.3
  done
  main_window || return 1
  # Leaving the step box for the start box must bring no second message.
  key alt+s
  if find_window '^Information$' 2 >/dev/null; then
    step "the output step was changed again on leaving the Time Step box"
    return 1
  fi
}

set_stop() {
  key alt+t
  key ctrl+a
  type_text "$1"
  key Return
}

# Run (Alt+R), then wait for the run to be over: the output file written
# anew and the progress window gone.
run_model() {
  local marker="$work/run-started"
  : >"$marker"
  sleep 0.05
  key alt+r
  # The progress window is up before the file is opened, and goes once the
  # run is over; the file's size must hold still as well.
  local ok=1 size=-1 now
  for _ in $(seq 150); do
    sleep 0.2
    now="$(stat -c %s "$work/run.out" 2>/dev/null)" || now=-1
    if [ "$work/run.out" -nt "$marker" ] && [ "$(count_windows 'run progress\.$')" -eq 0 ] && [ "$now" = "$size" ]; then
      ok=0
      break
    fi
    size="$now"
  done
  [ $ok -eq 0 ] || { step "Run (Alt+R) wrote no $work/run.out"; return 1; }
  sleep 0.5
  if [ "$(count_windows '^Error$')" -gt 0 ] || [ "$(count_windows '^Deza Dizoz$')" -gt 1 ]; then
    step "Run (Alt+R) ended in a message"
    return 1
  fi
}

# Output, Chart (Alt+O, C): the output window, activated; its id printed.
open_chart() {
  main_window || return 1
  key alt+o
  key c
  local chart
  chart="$(find_window "^Model Output - File: $work/run.out\$")" ||
    { step "Output, Chart showed no output window for $work/run.out"; return 1; }
  xdotool windowactivate --sync "$chart"
  sleep 0.3
  echo "$chart"
}

# Chart, Save Chart As... (Alt+C, A) to a PNG.
save_chart() {
  local chart="$1" png="$2"
  xdotool windowactivate --sync "$chart"
  key alt+c
  key a
  answer_dialog 'Save Chart As' "$png" || { step "Chart, Save Chart As... showed no dialog"; return 1; }
  for _ in $(seq 50); do [ -s "$png" ] && break; sleep 0.2; done
  [ -s "$png" ] || { step "Save Chart As wrote no $png"; return 1; }
  xdotool windowactivate --sync "$chart"
}

close_display() {
  xdotool windowactivate --sync "$1"
  key alt+d
  gone '^Model Output - File: ' || { step "Close Display (Alt+D) left the output window open"; return 1; }
}

rows() { wc -l <"$work/run.out"; }

check_sweep() {
  local folder="$work/lhs" png="$work/envelope.png" results
  main_window || return 1
  key ctrl+shift+o
  answer_dialog 'Open Results Folder' "$folder" || { step "Ctrl+Shift+O showed no folder chooser"; return 1; }
  results="$(find_window "^Sweep Results - $folder\$")" ||
    { step "no results window titled Sweep Results - $folder"; return 1; }
  xdotool windowactivate --sync "$results"
  key alt+a
  answer_dialog 'Save Chart As' "$png" || { step "Alt+A showed no Save Chart As dialog"; return 1; }
  for _ in $(seq 50); do [ -s "$png" ] && break; sleep 0.2; done
  [ -s "$png" ] || { step "Save Chart As wrote no $png"; return 1; }
  # The envelope's median is drawn in pure blue: count its pixels in the PNG.
  local blue
  blue="$(python3 - "$png" <<'PY'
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
print(blue)
PY
  )" || { step "the saved chart $png is no readable PNG"; return 1; }
  [ "$blue" -ge 100 ] || { step "the saved chart shows no envelope median ($blue blue pixels)"; return 1; }
  echo "the sweep folder opened from the keyboard and its envelope shows ($blue px of median)"
}

check_rerun_chart() {
  local chart first second
  set_up_run 60000 || return 1
  run_model || return 1
  first="$(rows)"
  chart="$(open_chart)" || return 1
  # The list has the focus: the current series chosen, drawn.
  key Home
  key space
  key alt+u
  save_chart "$chart" "$work/first.png" || return 1
  close_display "$chart" || return 1
  main_window || return 1
  # Typed, and Run pressed at once (Alt+R): the run reads the box.
  key alt+t
  key ctrl+a
  type_text 600000
  run_model || return 1
  second="$(rows)"
  [ "$second" -gt "$first" ] ||
    { step "the run to 600000 wrote $second lines, the run to 60000 $first: the new stop time was not used"; return 1; }
  chart="$(open_chart)" || return 1
  save_chart "$chart" "$work/opened.png" || return 1
  key alt+u
  save_chart "$chart" "$work/updated.png" || return 1
  cmp -s "$work/opened.png" "$work/updated.png" ||
    { step "the chart opened after the second run is not the one Update Chart draws from its data"; return 1; }
  ! cmp -s "$work/first.png" "$work/opened.png" ||
    { step "the chart opened after the second run still shows the first run"; return 1; }
  close_display "$chart" || return 1
  echo "the chart opened after a second run shows the new run ($first, then $second lines)"
}

check_series_limit() {
  local chart n
  set_up_run 60000 || return 1
  run_model || return 1
  chart="$(open_chart)" || return 1
  key ctrl+a
  key alt+u
  find_window '^Error$' 5 >/dev/null || { step "Ctrl+A, Update Chart showed no message"; return 1; }
  sleep 1
  n="$(count_windows '^Error$')"
  [ "$n" -eq 1 ] || { step "Ctrl+A, Update Chart showed $n message boxes, not one"; return 1; }
  xdotool windowactivate --sync "$(find_window '^Error$')"
  key Return
  sleep 1.5
  n="$(count_windows '^Error$')"
  [ "$n" -eq 0 ] || { step "after Enter on the message, $n message boxes are up"; return 1; }
  # The list kept its first ten: another Update Chart says nothing.
  xdotool windowactivate --sync "$chart"
  key alt+u
  sleep 1.5
  n="$(count_windows '^Error$')"
  [ "$n" -eq 0 ] || { step "a second Update Chart showed the message again"; return 1; }
  close_display "$chart" || return 1
  echo "Ctrl+A, Update Chart left one message, and Enter closed it"
}

check_param_edit() {
  local editor
  cp "$work/deza.par" "$work/deza.par.before"
  set_up_run 60000 || return 1
  key alt+e
  key p
  editor="$(find_window "^Parameters - File: $work/deza.par\$")" ||
    { step "Edit, Parameters showed no parameter editor"; return 1; }
  xdotool windowactivate --sync "$editor"
  sleep 0.3
  # The editor opens in the value of the first parameter, ready for typing.
  type_text 123.5
  key Return
  [ "$(count_windows '^Parameters - File: ')" -eq 1 ] ||
    { step "Enter after typing a value closed the parameter editor"; return 1; }
  key alt+o
  gone '^Parameters - File: ' || { step "OK (Alt+O) left the parameter editor open"; return 1; }
  main_window || return 1
  key alt+f
  key p
  key s
  for _ in $(seq 50); do cmp -s "$work/deza.par" "$work/deza.par.before" || break; sleep 0.2; done
  python3 - "$work/deza.par.before" "$work/deza.par" <<'PY' || { step "the saved parameter file does not hold the typed value"; return 1; }
import sys
before = open(sys.argv[1]).read().splitlines()
after = open(sys.argv[2]).read().splitlines()
changed = [i for i in range(max(len(before), len(after)))
           if i >= len(before) or i >= len(after) or before[i] != after[i]]
if len(changed) != 1:
    sys.exit("desktop-e2e.sh: param-edit: %d lines of the parameter file changed, not one" % len(changed))
old, new = before[changed[0]], after[changed[0]]
if new[:26] != old[:26] or float(new[26:].split()[0]) != 123.5:
    sys.exit("desktop-e2e.sh: param-edit: the changed line is %r" % new)
PY
  echo "the value typed in the parameter editor was saved"
}

# Inside the X server: one check with its own window manager and program.
if [ "${1:-}" = "--inside" ]; then
  check="$2"
  work="$3"
  openbox >"$work/openbox.log" 2>&1 &
  wm=$!
  # The program starts once the window manager has taken the screen: a
  # window mapped while it was still starting could stay unmapped.
  for tries in $(seq 50); do
    if command -v xprop >/dev/null 2>&1; then
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    elif [ "$tries" -ge 10 ]; then
      break
    fi
    sleep 0.2
  done
  (cd "$work" && exec "$root/build/dezadizoz") >"$work/dezadizoz.log" 2>&1 &
  app=$!
  ok=1
  if "check_${check//-/_}" >"$work/passed"; then
    ok=0
  elif ! kill -0 "$wm" 2>/dev/null; then
    step "the window manager had quit ($(tr '\n' ' ' <"$work/openbox.log"))"
  fi
  main="$(xdotool search --onlyvisible --name '^Deza Dizoz$' 2>/dev/null | head -1)" || true
  if [ -n "$main" ]; then
    xdotool windowactivate --sync "$main" 2>/dev/null || true
    xdotool key --clearmodifiers alt+f x 2>/dev/null || true
  fi
  for _ in $(seq 25); do kill -0 "$app" 2>/dev/null || break; sleep 0.2; done
  kill "$app" 2>/dev/null || true
  kill "$wm" 2>/dev/null || true
  exit $ok
fi

checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=("${all_checks[@]}")
for check in "${checks[@]}"; do
  case " ${all_checks[*]} " in
    *" $check "*) ;;
    *)
      echo "usage: scripts/desktop-e2e.sh [CHECK...]   CHECK: ${all_checks[*]}" >&2
      exit 2
      ;;
  esac
done
for tool in Xvfb openbox xdotool python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "desktop-e2e.sh: skipped: $tool is missing (scripts/install-deps.sh --screenshots)" >&2
    exit 77
  fi
done
for program in dezadizoz dezarun; do
  [ -x "$root/build/$program" ] || { echo "desktop-e2e.sh: build/$program is missing (scripts/build.sh)" >&2; exit 1; }
done

# A command on an X server of its own. The server picks a free display
# number itself (-displayfd): a number chosen beforehand can be taken by
# another job's server at the same moment, and the program then shows up, and
# goes, with the other server.
on_own_display() {
  local fd_file="$work/display" server number=""
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fd_file" >"$work/xvfb.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    number="$(tr -dc 0-9 <"$fd_file")"
    [ -n "$number" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$number" ]; then
    echo "desktop-e2e.sh: $check: the X server did not start ($(tr '\n' ' ' <"$work/xvfb.log"))" >&2
    kill "$server" 2>/dev/null || true
    return 1
  fi
  local ok=0
  DISPLAY=":$number" "$@" || ok=$?
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  return $ok
}

folders=()
trap 'rm -rf "${folders[@]}"' EXIT
export QT_QPA_PLATFORM=xcb
failed=()
for check in "${checks[@]}"; do
  work="$(mktemp -d)"
  folders+=("$work")
  if [ "$check" = sweep ]; then
    "$root/scripts/results-fixture.sh" "$work" >/dev/null 2>&1
  else
    cp "$root/examples/deza.par" "$root/examples/deza.drr" "$work/"
  fi
  # No run changes the user's own settings (the recent lists).
  if XDG_CONFIG_HOME="$work/config" on_own_display "$0" --inside "$check" "$work"; then
    echo "desktop-e2e.sh: $check: passed: $(cat "$work/passed")"
  else
    echo "desktop-e2e.sh: $check: FAILED (the program's output: $(tr '\n' ' ' <"$work/dezadizoz.log"))" >&2
    failed+=("$check")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "desktop-e2e.sh: FAILED: ${failed[*]}" >&2
  exit 1
fi
