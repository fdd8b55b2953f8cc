// The Agents pane's raw readers of the helper's lines and its re-encoder of page lines: whatever
// the text, nothing reads past its end, every string taken is within its limit, and what the
// re-encoder writes reads back as one object whose kind comes first. The same text as a request
// of the Agents page (in the page's test mode, no dialog, nothing done): what would reach the
// host is one object of a kind the page may send. And as a text/uri-list: every path comes
// quoted, with no quote, control byte or DEL inside.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "agents.h"
#include "base/json.h"
#include "fuzz_input.h"
#include "platgtk/plat.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "agents lines: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(fuzzin::text(data + 1, size - 1));
  const char* line = in.c_str();
  const char* end = line + in.size();
  size_t limit = 1 + data[0] % 64;
  for (const char* key : {"t", "tab", "tabs", "buttons", "sessions", "title"}) {
    const char* v = agents::j_get(line, key);
    check(!v || (v >= line && v <= end), "a value outside the line");
    check(agents::j_str(v, limit).size() < limit, "a string past its limit");
    const char* after = agents::j_skip(v);
    check(!after || (after >= line && after <= end), "a skip outside the line");
    for (int i = 0; v && i < 4; i++) {
      const char* e = agents::j_at(v, i);
      check(!e || (e >= line && e <= end), "an element outside the line");
    }
  }
  // A line's kind is its own top-level "t", whatever a nested value holds.
  {
    auto v = base::jsonParse(in);
    std::string want =
        v && v->is_object() && v->contains("t") && (*v)["t"].is_string() ? (*v)["t"].get<std::string>() : "";
    check(agents::line_kind(in) == want, "a kind that is not the line's own \"t\"");
  }
  std::string names;
  agents::hx_live_names(line, names, limit);
  check(names.size() < limit, "names past their limit");
  std::string out = agents::reencode(in, "h.x");
  if (!out.empty()) {
    auto back = base::jsonParseOrdered(out);
    check(back && back->is_object() && back->begin().key() == "t", "a re-encoded line that is no object");
  }

  std::string log;
  agents::page_test_record(&log);
  agents::desk_agents_message(line);
  agents::page_test_record(nullptr);
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    check(nl != std::string::npos, "a record without its line end");
    std::string rec = log.substr(at, nl - at);
    at = nl + 1;
    if (!rec.starts_with("host ")) continue;
    auto m = base::jsonParseOrdered(rec.substr(5));
    check(m && m->is_object() && m->begin().key() == "t" && m->begin().value().is_string() &&
              agents::page_host_kind(m->begin().value().get<std::string>()),
          "a host line of a kind the page may not send");
  }

  std::string paths = plat_uri_list_paths(in);
  bool inside = false;
  for (size_t i = 0; i < paths.size(); i++) {
    unsigned char c = static_cast<unsigned char>(paths[i]);
    check(c >= 0x20 && c != 0x7F, "a control byte in a pasted path");
    if (c == '"') {
      inside = !inside;
      if (!inside) check(i + 1 < paths.size() && paths[i + 1] == ' ', "a quoted path without its space");
    }
  }
  check(!inside, "a path whose quote is not closed");
  return 0;
}
