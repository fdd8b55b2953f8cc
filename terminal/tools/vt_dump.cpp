// vt-dump: feeds program output to a fresh Term and prints what it shows.
//
//   vt-dump [--chunk N] [--resize CxR]... [--replies F] [--clipboard F] [--snapshot F]
//           [--roundtrip] COLS ROWS [INPUT...]
//
// The inputs (else standard input) are fed N bytes per vt_feed (default each input whole),
// then the resizes run in order. It prints the Term's text and a last line "cursor ROW COL"
// (0-based). Answers are appended to the replies file, clipboard writes replace the
// clipboard file's contents, and the snapshot stream is written to the snapshot file.
// --roundtrip feeds the snapshot to a fresh Term and prints "identical" (exit 0) or the
// first difference (exit 1). Usage errors exit 2, unreadable or unwritable files 3.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "term/check.h"
#include "term/term.h"

namespace {

// Context behind both Term callbacks, reached through their ctx pointers, so it has to outlive the
// last feed, resize or other call on that Term.
struct Sinks {
  std::ofstream replies;
  std::string clipboard_path;
  bool clip_failed = false;
};

// Without --replies the stream is never opened and the answers are dropped.
void on_reply(void* ctx, const char* data, size_t len) {
  auto* s = static_cast<Sinks*>(ctx);
  if (s->replies.is_open()) {
    s->replies.write(data, static_cast<std::streamsize>(len));
    s->replies.flush();
  }
}

void on_clipboard(void* ctx, const char* data, size_t len) {
  auto* s = static_cast<Sinks*>(ctx);
  if (s->clipboard_path.empty()) return;
  // Truncating on each call leaves just the latest clipboard text in the file. A failed open also
  // makes the write fail, so the check below catches both.
  std::ofstream f(s->clipboard_path, std::ios::binary | std::ios::trunc);
  f.write(data, static_cast<std::streamsize>(len));
  // Stays set once raised, even if a later write succeeds; main turns it into exit code 3 at the
  // end.
  if (!f) s->clip_failed = true;
}

int usage(const char* why) {
  fprintf(stderr, "vt-dump: %s\n", why);
  fprintf(stderr,
          "usage: vt-dump [--chunk N] [--resize CxR]... [--replies F] [--clipboard F] [--snapshot F] [--roundtrip] "
          "COLS ROWS [INPUT...]\n");
  return 2;
}

// Takes a decimal number that fills the whole string and lies in lo..hi, both included; *out is
// untouched on failure. "12x" stops strtol at the x and is refused, as is an empty string. A
// number too big for long comes back clamped to its limit, which lies outside the ranges used
// here.
bool parse_int(const char* s, long lo, long hi, int* out) {
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  if (!*s || *end || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

bool read_all(std::istream& in, std::string* out) {
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  long chunk = 0;
  std::vector<std::pair<int, int>> resizes;
  std::string replies_path, clip_path, snap_path;
  bool roundtrip = false;
  std::vector<const char*> positional;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and advances i, so the loop doesn't read it
    // again as an option or positional. Null means the option came last.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (a == "--chunk") {
      const char* v = value("--chunk");
      int n = 0;
      if (!v || !parse_int(v, 1, 1 << 30, &n)) return usage("--chunk needs a positive number");
      chunk = n;
    } else if (a == "--resize") {
      const char* v = value("--resize");
      int c = 0, r = 0;
      if (!v) return usage("--resize needs CxR");
      std::string s = v;
      size_t x = s.find('x');
      // The split is at the first x: "80x24" gives 80 and 24, while "80x24x2" leaves "24x2", which
      // parse_int refuses. "x24" fails on its empty first half.
      if (x == std::string::npos || !parse_int(s.substr(0, x).c_str(), 2, 1000, &c) ||
          !parse_int(s.substr(x + 1).c_str(), 1, 500, &r)) {
        return usage("--resize needs CxR with C from 2 to 1000 and R from 1 to 500");
      }
      resizes.emplace_back(c, r);
    } else if (a == "--replies" || a == "--clipboard" || a == "--snapshot") {
      const char* v = value(a.c_str());
      if (!v) return usage((a + " needs a file").c_str());
      (a == "--replies" ? replies_path : a == "--clipboard" ? clip_path : snap_path) = v;
    } else if (a == "--roundtrip") {
      roundtrip = true;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      return usage(("unknown option " + a).c_str());
    } else {
      positional.push_back(argv[i]);
    }
  }
  int cols = 0, rows = 0;
  if (positional.size() < 2) return usage("COLS and ROWS are needed");
  if (!parse_int(positional[0], 2, 1000, &cols)) return usage("COLS must be from 2 to 1000");
  if (!parse_int(positional[1], 1, 500, &rows)) return usage("ROWS must be from 1 to 500");

  Sinks sinks;
  if (!replies_path.empty()) {
    // Opened before any input is fed, since answers arrive during vt_feed. The old contents go
    // once here; later answers add up in the open stream.
    sinks.replies.open(replies_path, std::ios::binary | std::ios::trunc);
    if (!sinks.replies) {
      fprintf(stderr, "vt-dump: cannot write %s\n", replies_path.c_str());
      return 3;
    }
  }
  sinks.clipboard_path = clip_path;

  Term t;
  if (!term_init(&t, cols, rows)) {
    fprintf(stderr, "vt-dump: out of memory\n");
    return 1;
  }
  // The sinks are in place before the first feed, so answers to the very first bytes are caught
  // too.
  t.reply_sink = on_reply;
  t.reply_ctx = &sinks;
  t.clip_sink = on_clipboard;
  t.clip_ctx = &sinks;

  auto feed = [&](const std::string& data) {
    // With --chunk 4, ten bytes go in as 4, 4 and 2. Each input is cut up on its own, so a chunk
    // never spans two files.
    size_t step = chunk > 0 ? static_cast<size_t>(chunk) : std::max<size_t>(data.size(), 1);
    for (size_t off = 0; off < data.size(); off += step) {
      vt_feed(&t, data.data() + off, std::min(step, data.size() - off));
    }
  };
  if (positional.size() == 2) {
    std::string data;
    if (!read_all(std::cin, &data)) {
      fprintf(stderr, "vt-dump: cannot read standard input\n");
      return 3;
    }
    feed(data);
  }
  for (size_t i = 2; i < positional.size(); i++) {
    std::ifstream f(positional[i], std::ios::binary);
    std::string data;
    if (!f || !read_all(f, &data)) {
      fprintf(stderr, "vt-dump: cannot read %s\n", positional[i]);
      term_free(&t);
      return 3;
    }
    feed(data);
  }
  for (auto [c, r] : resizes) term_resize(&t, c, r);

  char* text = term_text(&t);
  // The text belongs to this function and is freed below; when it is null nothing is printed, and
  // free accepts null.
  if (text) fputs(text, stdout);
  free(text);
  printf("cursor %d %d\n", t.cy, t.cx);

  int rc = 0;
  // One snapshot serves both options, so the bytes compared are the ones written to the file.
  if (!snap_path.empty() || roundtrip) {
    StrBuf snap{};
    term_snapshot(&t, &snap);
    if (!snap_path.empty()) {
      std::ofstream f(snap_path, std::ios::binary | std::ios::trunc);
      f.write(snap.data ? snap.data : "", static_cast<std::streamsize>(snap.len));
      if (!f) {
        fprintf(stderr, "vt-dump: cannot write %s\n", snap_path.c_str());
        rc = 3;
      }
    }
    // A snapshot file that could not be written skips the comparison, and exit code 3 stands.
    if (roundtrip && rc == 0) {
      Term u;
      // Sized from t rather than from COLS and ROWS, because --resize may have changed it since.
      if (!term_init(&u, t.cols, t.rows)) {
        fprintf(stderr, "vt-dump: out of memory\n");
        rc = 1;
      } else {
        vt_feed(&u, snap.data ? snap.data : "", snap.len);
        // An empty string means no difference; otherwise it describes the first one.
        std::string diff = term_compare(&t, &u);
        if (diff.empty()) {
          printf("identical\n");
        } else {
          printf("%s\n", diff.c_str());
          rc = 1;
        }
        term_free(&u);
      }
    }
    sb_free(&snap);
  }
  // Checked last, so a failed clipboard write replaces the exit code 1 of a round trip that
  // differed.
  if (sinks.clip_failed) {
    fprintf(stderr, "vt-dump: cannot write %s\n", clip_path.c_str());
    rc = 3;
  }
  term_free(&t);
  return rc;
}
