#!/usr/bin/env node
// The Agents page's terminal emulator outside the page: the code between the page's TERM marks
// run under node with the drawing and the channel stubbed. It takes random bytes without an
// exception or a stall (no 64 KiB chunk over a second), then 20 MB of coloured agent output,
// whose rate is the emulator's share of the page's work.
// usage: agents_term.js [PAGE.html | a build's bin folder, as bench/run.sh passes: its built page]
'use strict';
const fs = require('fs');
const arg = process.argv[2];
// The built page carries the width tables; the page's source has only their mark.
const built = arg && fs.existsSync(`${arg}/../desktop/panes/agents-page.html`) ? `${arg}/../desktop/panes/agents-page.html` : null;
const given = arg && fs.existsSync(arg) && fs.statSync(arg).isFile() ? arg : built;
const page = fs.readFileSync(given || `${__dirname}/../desktop/panes/pages/agents.html`, 'utf8');
const m = page.match(/\/\*@TERM@\*\/([\s\S]*?)\/\*@TERM-END@\*\//);
if (!m) { console.error('agents_term: no TERM marks in the page'); process.exit(2); }
let replies = 0;
const make = new Function('S', 'schedule', 'headUpdate', 'sendKeys', m[1] + '\nreturn Term;');
const Term = make({view: 'home', tab: 0}, () => {}, () => {}, () => { replies++; });

function rng(seed) {
  let x = seed >>> 0 || 1;
  return () => { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; return x; };
}

function feed(t, buf, chunk) {
  let worst = 0;
  for (let i = 0; i < buf.length; i += chunk) {
    const a = process.hrtime.bigint();
    t.write(buf.subarray(i, i + chunk));
    t.drawn();
    const ms = Number(process.hrtime.bigint() - a) / 1e6;
    if (ms > worst) worst = ms;
  }
  return worst;
}

// Random bytes, and random bytes biased to the escape introducers, in several sizes.
const r = rng(20261218);
let worstRandom = 0;
for (let round = 0; round < 16; round++) {
  const t = new Term(1);
  t.resize(20 + (r() % 200), 5 + (r() % 80));
  const buf = Buffer.alloc(1 << 20);
  for (let i = 0; i < buf.length; i++) {
    const v = r();
    buf[i] = round % 2 ? v & 255 : '\x1b[;?0123456789m]P\x07\\Hr\n\r'.charCodeAt(v % 22);
  }
  worstRandom = Math.max(worstRandom, feed(t, buf, 65536));
  if (t.x < 0 || t.x >= t.cols || t.y < 0 || t.y >= t.rows || t.s.rows.length !== t.rows) {
    console.error(`agents_term: cursor or screen out of shape after round ${round}`);
    process.exit(1);
  }
}
console.log(`random: 16 MiB in 16 rounds, worst 64 KiB chunk ${worstRandom.toFixed(1)} ms, ${replies} replies`);
if (worstRandom > 1000) { console.error('agents_term: a stall'); process.exit(1); }

// 20 MB of the coloured output an agent prints: SGR 256 and 24-bit runs, line ends, a status
// line redrawn with cursor moves.
const parts = [];
let size = 0, n = 0;
while (size < 20e6) {
  const c = n % 256, line = `\x1b[38;5;${c}m${'agent output '.repeat(6)}\x1b[38;2;${c};${255 - c};90mok\x1b[0m line ${n}\r\n` +
    (n % 50 === 0 ? `\x1b7\x1b[24;1H\x1b[7m working ${n} \x1b[0m\x1b[K\x1b8` : '');
  const b = Buffer.from(line);
  parts.push(b); size += b.length; n++;
}
const big = Buffer.concat(parts);
const times = [];
for (let round = 0; round < 3; round++) {
  const t = new Term(1);
  t.resize(120, 40);
  const a = process.hrtime.bigint();
  feed(t, big, 65536);
  times.push(Number(process.hrtime.bigint() - a) / 1e9);
}
times.sort((a, b) => a - b);
const s = times[1];
console.log(`coloured: ${(big.length / 1e6).toFixed(1)} MB in ${s.toFixed(2)} s (median of 3)`);
console.log(`bench-row: Agents page terminal emulator, 20 MB of coloured agent output (node, no drawing) | ${(big.length / 1e6 / s).toFixed(1)} MB/s | - | -`);

// 20 MB of Chinese, Japanese and emoji against 20 MB of ASCII of the same shape, in this run:
// every wide character is looked up in the engine's tables and takes two cells.
function lines(text) {
  const parts = [];
  let size = 0, n = 0;
  while (size < 20e6) {
    const b = Buffer.from(`\x1b[38;5;${n % 256}m${text}\x1b[0m ${n}\r\n`);
    parts.push(b); size += b.length; n++;
  }
  return Buffer.concat(parts);
}
function rate(buf) {
  const ts = [];
  for (let round = 0; round < 3; round++) {
    const t = new Term(1);
    t.resize(120, 40);
    const a = process.hrtime.bigint();
    feed(t, buf, 65536);
    ts.push(Number(process.hrtime.bigint() - a) / 1e9);
  }
  ts.sort((a, b) => a - b);
  return buf.length / 1e6 / ts[1];
}
const ascii = rate(lines('agent output, plain text of one column a character; '.repeat(2)));
const wide = rate(lines('\u4ee3\u7406\u306e\u51fa\u529b\u3067\u3059\u3001\u6f22\u5b57\u3068\u304b\u306a \u{1F600}\u{1F680}\u{1F44D} '.repeat(3)));
console.log(`wide: CJK and emoji ${wide.toFixed(1)} MB/s, ASCII ${ascii.toFixed(1)} MB/s`);
console.log(`bench-row: Agents page terminal emulator, 20 MB of CJK and emoji against 20 MB of ASCII (node, no drawing; goal at least 0.9x) | ${wide.toFixed(1)} MB/s | ASCII ${ascii.toFixed(1)} MB/s | ${(wide / ascii).toFixed(2)}x`);
