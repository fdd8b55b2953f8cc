#!/usr/bin/env bash
# The desk host in this process, driven on its pipes as the desktop app drives it:
# output throughput (a job tab prints 64 MiB of generated text with SGR colours and CJK; the
# "h.tab.out" batches are put back together and checked by SHA-256) against the same file read
# from a bare pseudo terminal in the same run, and the keystroke round trip ("h.tab.in" of one
# key until its echo comes back as "h.tab.out"; median and 99th percentile over 1000 keys)
# against a bare pty's echo.
# Reports only; never fails.
set -uo pipefail
. "$(dirname "$0")/desk_setup.sh"
export VEXMOOR_DESK_NO_KEEP=1

python3 - "$bin/vxm" "$work" <<'PY' || echo "desk host benchmark failed" >&2
import statistics, sys
from desk_bench import bare_keystrokes, bare_throughput, keystrokes, make_output, q, throughput
vxm, work = sys.argv[1:3]

data, big, want = make_output(work)
mbs, ok, _ = throughput(vxm, work, data, big, want, False)
print("deskhost output: %.1f MB/s through the desk host (sha256 %s), %.1f MB/s from a bare pty"
      % (mbs, "ok" if ok else "MISMATCH", bare_throughput(data, big)[0]))
lat = keystrokes(vxm, work, False)
blat = bare_keystrokes()
print("deskhost keys: median %.2f ms, p99 %.2f ms through the desk host; median %.3f ms, p99 %.3f ms on a bare pty"
      % (statistics.median(lat), q(lat, 0.99), statistics.median(blat), q(blat, 0.99)))
PY
exit 0
