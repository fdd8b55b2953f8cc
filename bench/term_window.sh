#!/usr/bin/env bash
# The terminal window under Xvfb with Mesa llvmpipe, vexmoor beside xterm and alacritty (each
# when installed), every one measured the same way (report only, never fails on a number):
#  - `cat` of one mixed file (plain text, colours, wide and combining characters, long lines):
#    the same script is typed into each terminal's shell; it records `stty size`, takes the
#    time before and after `cat`, then prints a title marker; the end is when the marker is
#    seen in the window's title from outside;
#  - key press to changed pixels, from outside (bench/key_latency: an XTest press, then the
#    window's image polled until it changes), keys typed into an idle shell with a pause
#    before each, so every key is a first key after a quiet spell;
#  - the window's memory, idle with one shell tab: the resident memory of the terminal's own
#    processes (its shell and what runs under it left out).
# usage: bench/term_window.sh [build/bin] [MB] [FILE]
# With FILE, only vexmoor's cat of that file is measured (another benchmark's own bytes, for its
# comparison with this terminal); MB is then ignored.
set -uo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
mb=${2:-50}
given=${3:-}
[ -z "$given" ] || given=$(cd "$(dirname "$given")" && pwd)/$(basename "$given")
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bin/vexmoor" ] || { echo "no vexmoor in $bin (build first)" >&2; exit 0; }
[ -x "$bin/key_latency" ] || echo "no key_latency in $bin: key latency left out" >&2
command -v xdotool >/dev/null || { echo "no xdotool: terminal window benchmark skipped" >&2; exit 0; }

work=$(mktemp -d /tmp/term-window-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp" "$work/cfg"
# One plain shell for every terminal: no rc files of the person, a short prompt.
printf 'PS1="$ "\n' >"$work/home/.bashrc"

[ -n "$given" ] || python3 - "$work/mixed.txt" "$mb" <<'EOF'
import random, sys
path, mb = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
words = ["alpha", "beta", "gamma", "δέλτα", "εψιλον", "日本語", "テキスト", "한국어", "emoji😀", "ça", "naïve", "e\u0301"]
out, size = [], 0
target = mb * 1000 * 1000
while size < target:
    k = rnd.random()
    if k < 0.55:
        line = " ".join(rnd.choice(words) for _ in range(rnd.randint(3, 14)))
    elif k < 0.85:
        line = "".join("\033[%dm%s\033[0m " % (31 + rnd.randint(0, 6), rnd.choice(words)) for _ in range(rnd.randint(2, 8)))
    elif k < 0.95:
        line = "\033[38;2;%d;%d;%dm%s\033[0m" % (rnd.randint(0, 255), rnd.randint(0, 255), rnd.randint(0, 255), "x" * rnd.randint(100, 400))
    else:
        line = "%08d\t%s\t|" % (size, "-" * rnd.randint(0, 60))
    b = (line + "\n").encode()
    out.append(b)
    size += len(b)
with open(path, "wb") as f:
    f.write(b"".join(out))
EOF
file=${given:-$work/mixed.txt}
[ -n "$given" ] || echo "file: $(du -m "$file" | cut -f1) MB of mixed text"

# The script each terminal's shell runs: its size, the time around cat, then the marker in the
# title (OSC 2; vexmoor's title is its tab's label, which the shell-integration mark sets, and
# the other terminals ignore that mark), and a wait so that no prompt takes the title back.
cat >"$work/run.sh" <<EOS
stty size >"$work/size"
date +%s.%N >"$work/t0"
cat "$file"
date +%s.%N >"$work/t1"
printf '\\033]2;benchdone\\007'
printf '\\033]7700;cmd=benchdone\\033\\\\'
sleep 600
EOS
terms="xterm alacritty vexmoor"
[ -z "$given" ] || terms=vexmoor
export BENCH_WORK="$work" BENCH_FILE="$file" BENCH_BIN="$bin" BENCH_TERMS="$terms" BENCH_ONLY_CAT="${given:+1}"
"$here/../terminal/render/with_xvfb.sh" bash -c '
set -u
w=$BENCH_WORK
export HOME=$w/home TMPDIR=$w/tmp VEXMOOR_TERM_TEST_CONFIG=$w/cfg VEXMOOR_APP=0 SHELL=/bin/bash
export LIBGL_ALWAYS_SOFTWARE=1
wait_window() {  # pid: the first visible window of that process
  for _ in $(seq 1 400); do
    win=$(xdotool search --onlyvisible --pid "$1" 2>/dev/null | head -1)
    [ -n "$win" ] && { echo "$win"; return 0; }
    sleep 0.05
  done
  return 1
}
# The resident memory of a process and its descendants, shells and their commands left out.
own_rss() {
  python3 - "$1" <<"PY"
import os, sys
root = int(sys.argv[1])
kids = {}
for p in os.listdir("/proc"):
    if not p.isdigit(): continue
    try:
        st = open(f"/proc/{p}/stat").read()
    except OSError:
        continue
    comm = st[st.index("(") + 1 : st.rindex(")")]
    ppid = int(st[st.rindex(")") + 2 :].split()[1])
    kids.setdefault(ppid, []).append((int(p), comm))
total, todo = 0, [(root, "")]
while todo:
    pid, comm = todo.pop()
    if comm in ("bash", "sh", "sleep", "cat"): continue
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"): total += int(line.split()[1])
    todo += kids.get(pid, [])
print(total // 1024)
PY
}
start_term() {  # name: starts it on a shell, prints its pid
  case "$1" in
    vexmoor) "$BENCH_BIN/vexmoor" --cd "$w" >/dev/null 2>&1 & ;;
    xterm) xterm -geometry 120x36 >/dev/null 2>&1 & ;;
    # 9.75 points is 13 pixels at 96 dots an inch: the cell height of the xterm and vexmoor faces.
    alacritty) alacritty -o font.size=9.75 -o window.dimensions.columns=120 -o window.dimensions.lines=36 >/dev/null 2>&1 & ;;
  esac
  echo $!
}
wait_prompt() {  # window: until the shell answers a typed command
  rm -f "$w/ready"
  for _ in $(seq 1 100); do
    xdotool type --window "$1" ": >$w/ready"; xdotool key --window "$1" Return
    for _ in $(seq 1 20); do [ -e "$w/ready" ] && return 0; sleep 0.05; done
  done
  return 1
}
# xterm first: then every other terminal gets the size in pixels of the xterm window, so all
# draw as many pixels (a software-drawn frame costs in proportion to them); vexmoor through its
# settings, the others by resizing their window before the shell is asked. Each grid size is
# printed.
size_px=""
for term in $BENCH_TERMS; do
  if [ "$term" != vexmoor ] && ! command -v "$term" >/dev/null; then
    echo "$term: not installed"
    continue
  fi
  if [ "$term" = vexmoor ]; then
    # And its 7x13 "Fixed" face, the nearest to the cells of xterm (6x13), for a like grid.
    [ -n "$size_px" ] && printf "font=F\nfont_auto=0\nwidth=%s\nheight=%s\n" $size_px >"$w/cfg/config.ini"
  fi
  pid=$(start_term "$term")
  win=$(wait_window "$pid") || { echo "$term: no window"; kill "$pid" 2>/dev/null; continue; }
  if [ "$term" != xterm ] && [ "$term" != vexmoor ] && [ -n "$size_px" ]; then
    xdotool windowsize --sync "$win" $size_px 2>/dev/null || xdotool windowsize "$win" $size_px
  fi
  xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
  wait_prompt "$win" || { echo "$term: the shell did not answer"; kill "$pid"; continue; }
  geo=$(xdotool getwindowgeometry "$win" | sed -n "s/.*Geometry: //p")
  [ "$term" = xterm ] && size_px=$(echo "$geo" | tr x " ")
  echo "$term: window $geo pixels"
  sleep 2
  if [ -z "$BENCH_ONLY_CAT" ]; then
    rss=$(own_rss "$pid")
    echo "$term: idle with one shell: $rss MB resident"
    echo "bench-row-mem: $term $rss"
    if [ -x "$BENCH_BIN/key_latency" ]; then
      xdotool key --window "$win" ctrl+u
      sleep 0.5
      lat=$("$BENCH_BIN/key_latency" "$win" 40 250 | tail -1)
      echo "$term: key press to changed pixels: $lat"
      echo "bench-row-key: $term $(echo "$lat" | awk "{print \$2}")"
      xdotool key --window "$win" ctrl+u
    fi
  fi
  rm -f "$w/t0" "$w/t1" "$w/size"
  xdotool type --window "$win" "bash $w/run.sh"
  xdotool key --window "$win" Return
  end=$(( $(date +%s) + 300 ))
  until xdotool getwindowname "$win" 2>/dev/null | grep -q benchdone; do
    kill -0 "$pid" 2>/dev/null || break
    [ "$(date +%s)" -lt "$end" ] || break
    sleep 0.01
  done
  seen=$(date +%s.%N)
  if ! xdotool getwindowname "$win" 2>/dev/null | grep -q benchdone; then
    echo "$term: no marker in the title within 300 s"
  elif [ -s "$w/t0" ] && [ -s "$w/t1" ]; then
    t0=$(cat "$w/t0"); t1=$(cat "$w/t1")
    echo "$term: size $(cat "$w/size"): cat $(echo "$t1 - $t0" | bc) s, marker seen $(echo "$seen - $t0" | bc) s after the start"
    echo "bench-row-cat: $term $(echo "$seen - $t0" | bc)"
  else
    echo "$term: the script did not run"
  fi
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
done
# vexmoor once more at the size it picks itself (its default font and window), as a person
# first meets it: the key latency only.
if [ -x "$BENCH_BIN/key_latency" ] && [ -z "$BENCH_ONLY_CAT" ]; then
  mkdir -p "$w/cfg-own"
  pid=$(VEXMOOR_TERM_TEST_CONFIG=$w/cfg-own start_term vexmoor)
  if win=$(wait_window "$pid") && wait_prompt "$win"; then
    xdotool windowactivate --sync "$win" 2>/dev/null
    sleep 2
    xdotool key --window "$win" ctrl+u
    echo "vexmoor at its own size: window $(xdotool getwindowgeometry "$win" | sed -n "s/.*Geometry: //p") pixels," \
      "key press to changed pixels: $("$BENCH_BIN/key_latency" "$win" 40 250 | tail -1)"
  fi
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
fi
' | tee "$work/out"
# The rows: vexmoor against each peer, the peer's figure over vexmoor's (1.00x is even).
python3 - "$work/out" <<'PY'
import sys
got = {}
for line in open(sys.argv[1]):
    for kind in ("mem", "key", "cat"):
        tag = "bench-row-%s: " % kind
        if line.startswith(tag):
            name, value = line[len(tag):].split()
            try: got[(kind, name)] = float(value)
            except ValueError: pass
what = {"key": ("key press to changed pixels", "ms"), "mem": ("window memory, idle, one shell", "MB"),
        "cat": ("cat of the mixed file to the marker seen", "s")}
for kind in ("key", "mem", "cat"):
    ours = got.get((kind, "vexmoor"))
    for peer in ("xterm", "alacritty"):
        theirs = got.get((kind, peer))
        if ours and theirs:
            label, unit = what[kind]
            print(f"bench-row: {label}, vexmoor against {peer} | {ours:g} {unit} | {theirs:g} {unit} | {theirs/ours:.2f}x")
PY
exit 0
