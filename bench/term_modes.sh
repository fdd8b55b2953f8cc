#!/usr/bin/env bash
# The terminal's inspection modes against their floors, in one run, on a 64 MiB capture with
# CR LF line ends (coloured prose, wide characters, a wrapped long line every few lines):
# - `vexmoor --replay OUT 80 24 F` against `vt-dump --chunk 65536 80 24 F`: the same feed into
#   a fresh terminal (vt-dump prints more); wall time, 3 rounds taking turns, medians (goal: at
#   most 1.2x);
# - `vexmoor --bench OUT 80 24 F`: the best run's MB/s against `bench_term_core F` on the same
#   file and the same 64 KiB feed (goal: at least 0.9x). Their clocks differ: the mode's runs are
#   wall time into one terminal, the floor's processor time, the median of fresh and of warmed
#   terminals; both rows are printed, the warmed one is the goal's.
#
#   bench/term_modes.sh [BIN_DIR]
set -uo pipefail
bin=${1:-$(dirname "$0")/../build/bin}
for p in vexmoor vt-dump bench_term_core; do
  [ -x "$bin/$p" ] || { echo "term_modes: no $bin/$p (build first)"; exit 0; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/capture.txt" <<'PY'
import sys
words = ["the", "terminal", "\033[1mbuild\033[0m", "\033[32mpassed\033[0m", "src/term/vt.c:2810",
         "\033[38;2;255;166;13mwarning\033[0m", "日本語", "→", "✓", "reflow", "scrollback", "a", "of"]
x, out, size = 1, [], 64 << 20
n = 0
while n < size:
    x = (x * 1103515245 + 12345) & 0xFFFFFFFF
    r = x >> 16
    target = r % 110 if r % 7 else 200 + (x >> 8) % 300
    line = []
    length = 0
    while length < target:
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        w = words[(x >> 16) % len(words)]
        line.append(w)
        length += len(w.encode()) + 1
    text = (" ".join(line) + "\r\n").encode()
    out.append(text)
    n += len(text)
open(sys.argv[1], "wb").write(b"".join(out)[:size])
PY
cap="$work/capture.txt"
echo "capture: $(stat -c %s "$cap") bytes, CR LF line ends"

python3 - "$bin" "$cap" "$work" <<'PY'
import os, re, statistics, subprocess, sys, time
bin, cap, work = sys.argv[1:4]
env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
def wall(cmd):
    t0 = time.monotonic()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True)
    return time.monotonic() - t0
ours, floor = [], []
for r in range(3):
    order = [("ours", [f"{bin}/vexmoor", "--replay", f"{work}/replay.txt", "80", "24", cap]),
             ("floor", [f"{bin}/vt-dump", "--chunk", "65536", "80", "24", cap])]
    if r % 2:
        order.reverse()
    for name, cmd in order:
        (ours if name == "ours" else floor).append(wall(cmd))
o, f = statistics.median(ours), statistics.median(floor)
print(f"replay 64 MiB: vexmoor --replay {o * 1000:.0f} ms, vt-dump {f * 1000:.0f} ms: {o / f:.2f}x the floor's time (goal: at most 1.20x)")
print(f"bench-row: vexmoor --replay of 64 MiB (wall) | {o * 1000:.0f} ms | vt-dump {f * 1000:.0f} ms | {f / o:.2f}x")

subprocess.run([f"{bin}/vexmoor", "--bench", f"{work}/bench.txt", "80", "24", cap], env=env, check=True)
report = open(f"{work}/bench.txt").read()
print(report, end="")
best = float(re.search(r"\): ([0-9.]+) MB/s", report).group(1))
out = subprocess.run([f"{bin}/bench_term_core", "--mb", "1", "--rounds", "3", cap], env=env, check=True,
                     capture_output=True, text=True).stdout
rows = [l for l in out.splitlines() if l.startswith(cap)]
# Columns from the right: MB, ours, libvterm (or "-"), ratio; the name may hold blanks.
fresh = float(rows[0].split()[-3]) if rows else 0
warm = float(rows[1].split()[-3]) if len(rows) > 1 else 0
for l in rows:
    print("bench_term_core:", l.replace(cap, "capture"))
if warm:
    print(f"vexmoor --bench best {best:.1f} MB/s against bench_term_core {warm:.1f} MB/s warmed ({fresh:.1f} fresh): {best / warm:.2f}x (goal: at least 0.90x)")
    print(f"bench-row: vexmoor --bench of 64 MiB (MB/s, higher is better) | {best:.1f} | bench_term_core {warm:.1f} | {best / warm:.2f}x")
PY
