// The readers of `vxm desk session` and the session-ops worker: the picking of one row by a
// person's text, the transcript tail, and the poll answer's operations. Whatever the input,
// a pick returns one of the rows or an error, a tail keeps at most its lines and 40 files, and
// an operation reads as text fields.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "deskhost/desksess.h"
#include "fuzz_files.h"
#include "fuzz_input.h"

namespace {

// An abort skips the scratch folder's own removal at exit: the folder goes first.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "desk sessions: %s\n", what);
  std::error_code ec;
  std::filesystem::remove_all(fuzzin::scratchDir(), ec);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(fuzzin::text(data + 1, size - 1));
  const size_t n = data[0] % 32;

  // Rows made of the input's lines: id, provider, sid, name, state by turns.
  std::vector<vxm::deskSess> rows;
  std::string text;
  size_t at = 0;
  for (int i = 0; at <= in.size() && i < 40; i++) {
    size_t nl = std::min(in.find('\n', at), in.size());
    std::string field = in.substr(at, nl - at);
    at = nl + 1;
    if (i == 0) {
      text = field;
      continue;
    }
    if ((i - 1) % 5 == 0) rows.emplace_back();
    auto& r = rows.back();
    std::string* slots[] = {&r.ID, &r.Provider, &r.Sid, &r.Name, &r.State};
    *slots[(i - 1) % 5] = field;
  }
  if (auto got = vxm::deskSessPick(rows, text)) {
    bool among = false;
    for (const auto& r : rows) among = among || (r.ID == got->ID && r.Sid == got->Sid && r.Name == got->Name);
    check(among, "a picked row that was not listed");
  }

  const std::string path = fuzzin::scratchFile("t.jsonl", in);
  for (const char* provider : {"claude", "codex"}) {
    auto t = vxm::sessTailFile(provider, path, n);
    check(t.has_value(), "an existing transcript did not read");
    check(t->lines.size() <= n, "more lines than asked for");
    check(t->files.size() <= 40, "more than 40 files");
    (void)vxm::sessTailWords(*t, "/home/me");
  }

  if (auto v = base::jsonParse(in); v && v->is_object() && v->contains("ops") && (*v)["ops"].is_array())
    for (const auto& o : (*v)["ops"]) (void)vxm::sessOpDue::from(o);
  return 0;
}
