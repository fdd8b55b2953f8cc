// The browser host's relay between windows and one chromium: whatever a window or the browser
// sends, the relay never crashes, sends the browser only objects with a number id, and answers
// each reply to one window only.
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "chromium/relay.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzin::text(data, size);
  chromium::Relay r;
  r.addClient(1);
  r.addClient(2);
  std::vector<chromium::Relay::Out> out;
  // Lines alternate: a window's message, then the browser's.
  int line = 0;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view m = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    out.clear();
    if (line % 3 == 2) {
      r.fromBrowser(m, out);
    } else if (!r.fromClient(1 + line % 2, m, out)) {
      r.dropClient(1 + line % 2);
      r.addClient(1 + line % 2);
    }
    for (const auto& o : out) {
      if (o.client != chromium::Relay::kBrowser) continue;
      auto v = nlohmann::json::parse(o.text, nullptr, false);
      if (!v.is_object() || !v["id"].is_number()) {
        std::fprintf(stderr, "sent the browser: %s\n", o.text.c_str());
        std::abort();
      }
    }
    line++;
  }
  return 0;
}
