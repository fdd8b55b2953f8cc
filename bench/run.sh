#!/usr/bin/env bash
# Runs every benchmark against the build in build/ (or $BUILD_DIR), says which build type and
# flags that is, shows what each benchmark says, and ends with one table: workload, vxm, the
# peer or floor it is held against, and the ratio (for times, the floor's time over vxm's: 1.00x
# is as fast as the floor, lower is slower; a row whose workload names another ratio says so).
# A benchmark adds a row by printing "bench-row: WORKLOAD | VXM | FLOOR | RATIO". The machine's
# load at the start and the end goes with the table: on a shared machine only the ratios of one
# run compare. Benchmarks report; they never fail the build.
set -uo pipefail
here=$(dirname "$0")
bin="${BUILD_DIR:-$here/../build}/bin"
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
bench() {
  "$@" 2>&1 | while IFS= read -r line; do
    case "$line" in
      bench-row:*) printf '%s\n' "${line#bench-row: }" >> "$rows" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done
}
load0=$(cut -d' ' -f1-3 /proc/loadavg)
# The figures belong to the build measured: its type and flags head the output.
cache="$bin/../CMakeCache.txt"
if [ -f "$cache" ]; then
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
  [ -n "$type" ] || type=RelWithDebInfo  # the top CMakeLists.txt's default when none is given
  upper=$(echo "${type:-none}" | tr '[:lower:]' '[:upper:]')
  flags="$(sed -n 's/^CMAKE_CXX_FLAGS:[A-Z]*=//p' "$cache") $(sed -n "s/^CMAKE_CXX_FLAGS_$upper:[A-Z]*=//p" "$cache")"
  echo "build: $(cd "$bin/.." && pwd), type ${type:-none}, C++ flags:$(echo " $flags" | tr -s ' ')"
  echo "compiler: $(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")"
else
  echo "build: $bin (no CMakeCache.txt beside it: type and flags unknown)"
fi
bench "$here/startup.sh" "$bin"
bench "$here/contain.sh" "$bin"
bench "$here/hostsearch.sh" "$bin"
bench "$here/others.sh" "$bin"
bench "$here/projects.sh" "$bin"
bench "$here/xd_adopt.sh" "$bin"
bench "$here/accounts.sh" "$bin"
bench "$here/edu_shelf.sh" "$bin"
bench "$here/membership.sh" "$bin"
bench "$here/service_state.py" "$bin"
bench "$here/connector.sh" "$bin"
bench "$here/remote_keys.py" "$bin"
bench "$here/ssh.py" "$bin"
bench "$here/devices.py" "$bin"
bench "$here/shares.py" "$bin"
bench "$here/xd_remote.py" "$bin"
bench "$here/move.py" "$bin"
bench "$here/git.py" "$bin"
bench "$here/runner.py" "$bin"
bench "$here/sessions.sh" "$bin"
bench "$here/claude_start.sh" "$bin"
bench "$here/acct_move.sh" "$bin"
bench "$here/chat_stream.sh" "$bin"
bench "$here/console.sh" "$bin"
bench "$here/tui_chat.sh" "$bin"
bench "$here/tui_views.sh" "$bin"
bench "$here/desktop.sh" "$bin"
bench "$here/panes.sh" "$bin"
bench node "$here/agents_term.js" "$bin"
bench dbus-run-session -- bash "$here/agents_page.sh" "$bin"
bench dbus-run-session -- bash "$here/agents_wide.sh" "$bin"
bench dbus-run-session -- bash "$here/sessions_page.sh" "$bin"
bench "$here/looks.sh" "$bin"
bench "$here/render.sh" "$bin"
bench "$here/music_play.sh" "$bin"
bench "$here/camera_frames.sh" "$bin"
bench "$here/panel.sh" "$bin"
bench "$here/browser_tabs.sh" "$bin"
bench "$here/panelx.sh" "$bin"
bench "$here/deskhost.sh" "$bin"
bench "$here/keeper.sh" "$bin"
bench "$here/kitty_images.sh" "$bin"
bench "$here/term_modes.sh" "$bin"
bench "$here/term_window.sh" "$bin"
for b in "$bin"/bench_*; do
  [ "$(basename "$b")" = bench_render ] && continue  # needs an X server: render.sh
  [ "$(basename "$b")" = bench_panel ] && continue   # run by panel.sh in both modes
  [ "$(basename "$b")" = bench_panelx ] && continue  # run by panelx.sh in both modes
  [ "$(basename "$b")" = bench_xd_adopt ] && continue  # needs its transcripts: xd_adopt.sh
  [ -x "$b" ] && bench "$b"
done
echo
echo "load average (1, 5, 15 min): $load0 at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end, on $(nproc) processors"
{
  echo "workload|vxm|peer or floor|ratio"
  echo "---|---|---|---"
  cat "$rows"
} | awk -F'|' '
  { for (i = 1; i <= NF; i++) { gsub(/^ +| +$/, "", $i); cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } n = NR }
  END {
    for (r = 1; r <= n; r++) {
      line = ""
      for (i = 1; i <= 4; i++) {
        c = cell[r, i]
        if (r == 2) { c = ""; while (length(c) < w[i]) c = c "-" }
        line = line sprintf(i == 1 ? "%-*s" : "  %*s", w[i], c)
      }
      print line
    }
  }'
exit 0
