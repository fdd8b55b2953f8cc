#!/usr/bin/env bash
# The desk host through its shim and keeper beside the desk host in this process and a bare
# pseudo terminal, same run: output throughput (a job tab prints 64 MiB; checked by SHA-256;
# the bytes counted as the app gets them), in interleaved rounds with medians, the keystroke
# round trip ("h.tab.in" of one key until its echo returns; median and 99th percentile over
# 1000 keys), and a second app's start until its first answer (which waits for its shim's
# "k.ok").
# Reports only; never fails.
set -uo pipefail
. "$(dirname "$0")/desk_setup.sh"
trap 'kill -9 $(python3 -c "import json,sys;print(json.load(open(sys.argv[1]))[\"pid\"])" "$work/state/host.sock.info" 2>/dev/null) 2>/dev/null; rm -rf "$work"' EXIT
export VEXMOOR_DESK_KEEPER_IDLE=2s

python3 - "$bin/vxm" "$work" <<'PY' || echo "keeper benchmark failed" >&2
import statistics, sys, time
from desk_bench import Host, bare_throughput, keystrokes, make_output, q, throughput
vxm, work = sys.argv[1:3]

data, big, want = make_output(work)
rounds = 3
got = {"bare": [], False: [], True: []}
# The reader's own share of a processor while it reads: well under the whole one, or the
# figure is the reader's and not the side's.
share = {"bare": [], False: [], True: []}
ok = True
for i in range(rounds):
    # Each round in another order, so no side always follows another.
    order = [["bare", False, True], [False, True, "bare"], [True, "bare", False]][i % 3]
    for side in order:
        if side == "bare":
            mbs, cpu = bare_throughput(data, big)
        else:
            mbs, same, cpu = throughput(vxm, work, data, big, want, side)
            ok = ok and same
        got[side].append(mbs)
        share[side].append(cpu)
bare = statistics.median(got["bare"])
print("bare pty: output %.1f MB/s (median of %d; the reader took %.0f%% of a processor)"
      % (bare, rounds, 100 * statistics.median(share["bare"])))
for keep in (False, True):
    name = "through shim and keeper" if keep else "in this process"
    mbs = statistics.median(got[keep])
    lat = keystrokes(vxm, work, keep)
    print("deskhost %s: output %.1f MB/s (median of %d, sha256 %s; the reader took %.0f%% of a processor); "
          "keys median %.2f ms, p99 %.2f ms"
          % (name, mbs, rounds, "ok" if ok else "MISMATCH", 100 * statistics.median(share[keep]),
             statistics.median(lat), q(lat, 0.99)))
    print("bench-row: desk host cat 64 MiB, %s (goal 0.90x) | %.1f MB/s | bare pty %.1f MB/s | %.2fx"
          % (name, mbs, bare, mbs / bare))

# A second app while a keeper runs: its start until the answer to its hello.
first = Host(vxm, work, "sleep 600\n", True)
first.send({"t": "h.hello"})
while first.next()["t"] != "h.state":
    pass
t0 = time.perf_counter()
second = Host(vxm, work, "sleep 600\n", True)
second.send({"t": "h.hello"})
while second.next()["t"] != "h.state":
    pass
print("deskhost second app: %.1f ms from its start to its first answer (after k.ok)" % ((time.perf_counter() - t0) * 1000))
second.close()
PY
exit 0
