// A GitHub request of the box console answered offline (no service: every request that asks it
// fails at once): each answer is one OSC 7713 sequence with no escape or line end inside.
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "core/client.h"
#include "fuzz_input.h"
#include "git/projects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string req(fuzzin::text(data, size));
  auto c = vxm::newClientWith(nullptr, nullptr, nullptr);
  c->server = "http://127.0.0.1:1";
  c->fixedToken = "vxp_fuzz";
  c->openBrowser = [](const std::string&) { return base::Error(); };
  c->sleep = [](const base::Context&, base::Clock::duration) { return base::newError("no waiting here"); };
  int answers = 0;
  auto reply = [&](std::string b) {
    answers++;
    if (!b.starts_with("\x1b]7713;") || !b.ends_with("\x1b\\")) std::abort();
    std::string_view inner(b.data() + 6, b.size() - 8);
    for (char ch : inner)
      if (static_cast<unsigned char>(ch) < 32 || ch == 127) {
        std::fprintf(stderr, "a control character inside an answer\n");
        std::abort();
      }
  };
  auto narration = [](const std::string& v) -> base::Result<std::pair<std::string, std::string>> {
    return std::pair<std::string, std::string>{v.empty() ? "full" : v, "line;\n"};
  };
  // Only requests that do not reach the network: the service address is closed, but a fuzz run
  // must not wait for connection attempts either.
  std::string_view t = base::trimSpace(req);
  if (t == "status" || t == "signin" || t == "switch") return 0;
  vxm::githubTUI(*c, base::Context::background(), req, reply, narration);
  if (answers < 1) std::abort();
  return 0;
}
