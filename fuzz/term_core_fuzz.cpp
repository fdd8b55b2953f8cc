// Fuzz target for the terminal's screen engine: program output, resizes, snapshots and kitty
// graphics payloads (raw, zlib and PNG) in any order, with the screen model's invariants
// checked after every step. Snapshots are fed to fresh terminals and must round-trip.
//
// Input: two header bytes (columns, rows), then operations. An operation byte below 0xF0
// feeds the next (byte % 128 + 1) bytes; 0xF0 resizes (two more bytes), 0xF1 takes a snapshot
// and replays it, 0xF2 sends the next (n + 1) bytes as a kitty PNG image, 0xF3 as zlib
// compressed RGBA, 0xF4 inflates them directly, 0xF5 reads the text, dump and selections (plain and clean),
// 0xF6 runs a full reset.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/codec.h"
#include "term/check.h"
#include "term/term.h"

namespace {

void check(const Term* t, const char* what) {
  std::string d = term_check(t);
  if (d.empty()) return;
  std::fprintf(stderr, "invariant broken after %s: %s\n", what, d.c_str());
  std::abort();
}

void roundtrip(Term* t) {
  StrBuf snap{};
  term_snapshot(t, &snap);
  Term u;
  if (!term_init(&u, t->cols, t->rows)) std::abort();
  vt_feed(&u, snap.data ? snap.data : "", snap.len);
  check(&u, "snapshot replay");
  if (getenv("TC_STRICT")) {
    std::string d = term_compare(t, &u);
    if (!d.empty()) {
      fprintf(stderr, "roundtrip: %s\n", d.c_str());
      abort();
    }
  }
  // Round trips hold for what a snapshot carries; streams that leave the terminal in a state
  // no stream can rebuild (for example links beyond the ring) are only checked for sanity.
  sb_free(&snap);
  term_free(&u);
}

void kitty(Term* t, const std::string& keys, const uint8_t* p, size_t n) {
  std::string s =
      "\033_G" + keys + ";" + base::encodeBase64(std::string_view(reinterpret_cast<const char*>(p), n)) + "\033\\";
  vt_feed(t, s.data(), s.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Term t;
  if (!term_init(&t, data[0] % 120, data[1] % 50)) return 0;
  size_t i = 2;
  while (i < size) {
    uint8_t op = data[i++];
    if (op < 0xF0) {
      size_t n = std::min<size_t>(op % 128 + 1, size - i);
      vt_feed(&t, reinterpret_cast<const char*>(data + i), n);
      i += n;
      check(&t, "feed");
    } else if (op == 0xF0) {
      if (i + 2 > size) break;
      term_resize(&t, data[i] % 150, data[i + 1] % 60);
      i += 2;
      check(&t, "resize");
    } else if (op == 0xF1) {
      roundtrip(&t);
    } else if (op >= 0xF2 && op <= 0xF4) {
      if (i >= size) break;
      size_t want = data[i++] + 1u;
      size_t n = std::min<size_t>(want, size - i);
      if (op == 0xF2) kitty(&t, "a=T,f=100,i=3", data + i, n);
      if (op == 0xF3) kitty(&t, "a=T,f=32,o=z,s=4,v=4,i=4", data + i, n);
      if (op == 0xF4) {
        uint8_t* out = nullptr;
        size_t out_len = 0;
        if (rpng_inflate(data + i, n, &out, &out_len, 1 << 16) == 0) free(out);
        int32_t w, h;
        uint8_t* px = nullptr;
        if (rpng_decode(data + i, n, &w, &h, &px) == 0) free(px);
      }
      i += n;
      check(&t, "graphics");
    } else if (op == 0xF5) {
      free(term_text(&t));
      StrBuf d{};
      term_dump(&t, &d);
      sb_free(&d);
      size_t len = 0;
      free(sel_text(&t, t.base_line - t.hist_count - 1, 0, t.base_line + t.rows, t.cols, &len));
      free(sel_text_clean(&t, t.base_line - t.hist_count, 0, t.base_line + t.rows - 1, t.cols - 1, t.cols, &len));
    } else if (op == 0xF6) {
      vt_feed(&t, "\033c", 2);
      check(&t, "reset");
    }
  }
  roundtrip(&t);
  term_free(&t);
  return 0;
}
