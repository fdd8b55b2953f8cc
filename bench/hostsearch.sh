#!/usr/bin/env bash
# The host tools' grep and glob over a made tree of 10000 files (a rare match and a common one)
# against rg -j1 on the same tree with the same limits: fixed strings, hidden files searched,
# no ignore files, .git and .vxm-tmp left out, files up to 16 MiB, output cut at 16000 bytes.
# Whole-process times (both through a shell and head; hyperfine, when installed, takes the
# shell's own start-up out). rg is skipped when absent. Reports only.
# Usage: hostsearch.sh [BIN_DIR] [FOLDER]  (a FOLDER given is searched instead of a made tree)
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
prog="$bin/bench_hostsearch"
[ -x "$prog" ] || { echo "no bench_hostsearch in $bin (build first)"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VEXMOOR_CONFIG_DIR="$work/config"

tree="${2:-}"
if [ -z "$tree" ]; then
  tree="$work/tree"
  python3 - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
random.seed(7)
words = ["alpha", "beta", "gamma", "delta", "value", "index", "buffer", "count", "return", "static"]
for d in range(100):
    os.makedirs(f"{root}/src/mod{d:02}", exist_ok=True)
    for f in range(100):
        lines = []
        for i in range(60):
            lines.append(" ".join(random.choice(words) for _ in range(6)))
        if d == 73 and f == 41:
            lines[30] += " zqxjrare"
        name = "notes_zqxj.md" if (d, f) == (12, 3) else f"file{f:03}.txt"
        with open(f"{root}/src/mod{d:02}/{name}", "w") as fh:
            fh.write("\n".join(lines) + "\n")
PY
fi
echo "tree: $tree ($(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1))"

rgopts=(-j1 --hidden --no-ignore --max-filesize 16M -g '!.git' -g '!.vxm-tmp')
cases=(
  "grep|zqxjrare"
  "grep|return"
  "glob|*zqxj*"
  "glob|*.txt"
)
timeit() {  # name, command
  if command -v hyperfine >/dev/null; then
    hyperfine --style none --warmup 2 --runs 10 --export-json "$work/t.json" "$2" >/dev/null 2>&1 &&
      python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("%.1f" % (r["mean"]*1000))' "$work/t.json"
  else
    local s e
    s=$(date +%s%N); bash -c "$2" >/dev/null 2>&1; e=$(date +%s%N)
    echo $(( (e - s) / 1000000 ))
  fi
}
printf '%-22s %12s %12s %8s\n' "case" "vxm ms" "rg -j1 ms" "ratio"
for c in "${cases[@]}"; do
  tool=${c%%|*} pat=${c#*|}
  "$prog" "$tool" "$tree" "$pat" 2>&1 >/dev/null | sed 's/^/  /'
  ours=$(timeit vxm "'$prog' $tool '$tree' '$pat' | head -c 16000")
  theirs="-" ratio="-"
  if command -v rg >/dev/null; then
    if [ "$tool" = grep ]; then
      rgcmd="rg ${rgopts[*]} -F -n --no-heading -e '$pat' . | head -c 16000"
    else
      rgcmd="rg ${rgopts[*]} --files -g '$pat' . | head -c 16000"
    fi
    theirs=$(timeit rg "cd '$tree' && $rgcmd")
    ratio=$(python3 -c "print('%.2f' % ($ours / $theirs))" 2>/dev/null || echo "-")
  fi
  printf '%-22s %12s %12s %8s\n' "$tool $pat" "$ours" "$theirs" "$ratio"
done
exit 0
