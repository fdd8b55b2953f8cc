#!/usr/bin/env bash
# Kitty graphics images against the terminal's screen engine, through vt-dump: time and peak
# memory of a hostile PNG (8192 × 8192 with 16-bit channels, about 700 KB of output that once
# asked for 512 MiB of image data), the largest image one command may send (2896 × 2896 RGBA,
# 8-bit and 16-bit), and the same largest size as compressed raw pixels. The floor is vt-dump
# over plain text of the same length: what the bytes cost without an image in them.
#
#   bench/kitty_images.sh [BIN_DIR]
set -uo pipefail
bin=${1:-$(dirname "$0")/../build/bin}
[ -x "$bin/vt-dump" ] || { echo "kitty_images: no $bin/vt-dump (build first)"; exit 0; }
[ -x /usr/bin/time ] || { echo "kitty_images: needs GNU time (scripts/install-deps.sh)"; exit 0; }
python3 - "$bin/vt-dump" <<'EOF'
import base64, os, struct, subprocess, sys, tempfile, time, zlib

vtdump = sys.argv[1]
work = tempfile.mkdtemp()

def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)

def png(w, h, depth):
    row = b'\0' * (1 + w * 4 * depth // 8)
    c = zlib.compressobj(9)
    idat = b''.join(c.compress(row) for _ in range(h)) + c.flush()
    ihdr = struct.pack('>IIBBBBB', w, h, depth, 6, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', idat) + chunk(b'IEND', b'')

def transfer(keys, payload):
    # Chunks of 4096 base64 characters, as programs send them.
    b = base64.b64encode(payload).decode()
    parts = []
    for i in range(0, len(b), 4096):
        more = 1 if i + 4096 < len(b) else 0
        parts.append('\033_G' + (keys + ',' if i == 0 else '') + 'm=%d;' % more + b[i:i + 4096] + '\033\\')
    return ''.join(parts).encode()

def run(data):
    # GNU time reports the peak memory of vt-dump alone (a child forked from this Python would
    # carry Python's own peak across its exec).
    path = os.path.join(work, 'in.vt')
    with open(path, 'wb') as f:
        f.write(data)
    best = None
    for _ in range(3):
        t = time.monotonic()
        r = subprocess.run(['/usr/bin/time', '-f', '%M', vtdump, '80', '24', path], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        took = time.monotonic() - t
        rss = int(r.stderr.split()[-1]) / 1024
        if best is None or took < best[0]:
            best = (took, rss)
    return best

cases = [
    ('hostile PNG 8192x8192 16-bit', transfer('a=T,f=100,i=1,q=2', png(8192, 8192, 16))),
    ('PNG 2896x2896 8-bit', transfer('a=T,f=100,i=1,q=2', png(2896, 2896, 8))),
    ('PNG 2896x2896 16-bit', transfer('a=T,f=100,i=1,q=2', png(2896, 2896, 16))),
    ('zlib RGBA 2896x2896', transfer('a=T,f=32,o=z,s=2896,v=2896,i=1,q=2', zlib.compress(b'\0' * (2896 * 2896 * 4), 9))),
]
for name, data in cases:
    took, rss = run(data)
    floor, floor_rss = run(b'x' * len(data))
    print('%-30s %6d KB output  %7.3f s  %7.1f MB peak   (plain text of that length: %.3f s, %.1f MB)'
          % (name, len(data) // 1024, took, rss, floor, floor_rss))
    print('bench-row: kitty image, %s (time, peak MB) | %.3f s, %.0f MB | %.3f s, %.0f MB | %.2fx'
          % (name, took, rss, floor, floor_rss, floor / took if took > 0 else 0))
EOF
exit 0
