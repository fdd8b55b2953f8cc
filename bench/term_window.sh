#!/usr/bin/env bash
# The terminal window under Xvfb with Mesa llvmpipe (report only, never fails on a number):
#  - `cat` of one 50 MB mixed file (plain text, colours, wide and combining characters, long
#    lines) in a vexmoor tab, timed until the marker printed after it has been read, against
#    xterm and alacritty on the same X server running sh -c 'cat F; : >done';
#  - key-to-screen latency from VEXMOOR_TERM_LAT while keys are typed into a shell (median
#    and 99th percentile of the key-to-present column).
# usage: bench/term_window.sh [build/bin] [MB]
set -uo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
mb=${2:-50}
here=$(cd "$(dirname "$0")" && pwd)

need=()
command -v xterm >/dev/null || need+=(xterm)
command -v alacritty >/dev/null || need+=(alacritty)
command -v xdotool >/dev/null || need+=(xdotool)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y -qq "${need[@]}" >/dev/null 2>&1 || echo "could not install ${need[*]}: they are left out"
  else
    echo "not root: ${need[*]} left out"
  fi
fi

work=$(mktemp -d /tmp/term-window-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp" "$work/cfg"

python3 - "$work/mixed.txt" "$mb" <<'EOF'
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
file="$work/mixed.txt"
echo "file: $(du -m "$file" | cut -f1) MB of mixed text"

# What the vexmoor tab runs: the file, then the marker, then a wait (the prompt would take the
# label back).
cat >"$work/run.sh" <<EOS
cat "$file"
printf '\\033]7700;cmd=benchdone\\033\\\\'
sleep 600
EOS
export BENCH_WORK="$work" BENCH_FILE="$file" BENCH_BIN="$bin"
"$here/../terminal/render/with_xvfb.sh" bash -c '
set -u
now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }
wait_window() {  # class
  for _ in $(seq 1 400); do
    w=$(xdotool search --class "$1" 2>/dev/null | head -1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.05
  done
  return 1
}
export HOME=$BENCH_WORK/home TMPDIR=$BENCH_WORK/tmp VEXMOOR_TERM_TEST_CONFIG=$BENCH_WORK/cfg VEXMOOR_APP=0

# vexmoor: the marker sets the tab label once everything before it was read.
VEXMOOR_TERM_LAT=1 "$BENCH_BIN/vexmoor" --cd "$BENCH_WORK" >/dev/null 2>&1 &
vpid=$!
wid=$(wait_window vexmoor) || { echo "vexmoor: no window"; exit 0; }
xdotool windowfocus --sync "$wid"
for _ in $(seq 1 200); do case "$(xdotool getwindowname "$wid")" in *"<new>"*) break ;; esac; sleep 0.05; done
# Key latency first, while the screen is quiet: 120 characters typed into an echoing shell.
xdotool type --delay 40 "$(printf "%0120d" 0 | tr 0 a)"
xdotool key ctrl+u
sleep 0.5
xdotool type --delay 5 "bash $BENCH_WORK/run.sh"
t0=$(now)
xdotool key Return
until xdotool getwindowname "$wid" | grep -q benchdone; do sleep 0.01; done
echo "vexmoor:   $(since "$t0") s  (cat to the marker read)"
kill -TERM "$vpid"; wait "$vpid" 2>/dev/null
lat=$BENCH_WORK/tmp/vexmoor-lat.txt
if [ -s "$lat" ]; then
  awk "{print \$3}" "$lat" | sort -n | awk "{v[NR]=\$1} END {m=v[int((NR+1)/2)]; p=v[int(NR*0.99+0.999)]; if (p==\"\") p=v[NR]; printf \"key to present: median %.2f ms, p99 %.2f ms over %d keys\n\", m, p, NR}"
fi

# One run: the terminal starts, cats F and touches done; prints the seconds.
other() {  # term file
  rm -f "$BENCH_WORK/done"
  t0=$(now)
  if [ "$1" = xterm ]; then
    xterm -geometry 120x36 -e sh -c "cat \"$2\"; : >\"$BENCH_WORK/done\"" >/dev/null 2>&1 &
  else
    LIBGL_ALWAYS_SOFTWARE=1 alacritty -o window.dimensions.columns=120 -o window.dimensions.lines=36 \
      -e sh -c "cat \"$2\"; : >\"$BENCH_WORK/done\"" >/dev/null 2>&1 &
  fi
  pid=$!
  for _ in $(seq 1 60000); do [ -e "$BENCH_WORK/done" ] && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.01; done
  if [ -e "$BENCH_WORK/done" ]; then since "$t0"; else echo "-"; fi
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
}
for term in xterm alacritty; do
  command -v "$term" >/dev/null || { echo "$term: not installed"; continue; }
  start=$(other "$term" /dev/null)
  total=$(other "$term" "$BENCH_FILE")
  if [ "$total" = - ] || [ "$start" = - ]; then echo "$term: did not finish"; continue; fi
  echo "$term: $total s with its start ($start s), so about $(echo "$total - $start" | bc) s for the cat"
done
'
exit 0
