// Lines an agent program sends an MCP server, through the loop of either server: the first byte
// picks the server (even: the service tools, run by a stand-in that prints; odd: the browser
// tools with no back end reachable), the rest is read in pieces. Every answer must be one
// compact JSON-RPC object on its own line, at most one per line read; nothing may crash or hang.
#include <cstdio>
#include <cstdlib>

#include "base/io.h"
#include "base/json.h"
#include "base/context.h"
#include "fuzz_input.h"
#include "mcp.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "mcp_line: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The attention tool must meet no desktop app of the machine that runs the fuzzer.
  setenv("VEXMOOR_PANE_SOCK", "/nonexistent/vexmoor-fuzz/pane.sock", 1);
  setenv("VEXMOOR_TERM_RUNTIME_DIR", "/nonexistent/vexmoor-fuzz", 1);
  unsetenv("VEXMOOR_DESK_TAB");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool browser = data[0] & 1;
  fuzzin::pieceReader in(fuzzin::pieces(data + 1, size - 1));
  base::BufferWriter out;
  vxm::browserServer server({});
  vxm::mcpProfile p = browser ? server.profile() : vxm::vxmMCPProfile([](const std::vector<std::string>& words) {
    return std::pair<std::string, int>(words.empty() ? "" : words.back(), 0);
  });
  (void)vxm::mcpServe(base::Context::background(), in, out, p);
  std::string all = out.str();
  size_t lines = 0;
  for (unsigned char ch : fuzzin::text(data, size)) lines += ch == '\n';
  size_t answers = 0;
  for (size_t at = 0, nl; at < all.size(); at = nl + 1) {
    nl = all.find('\n', at);
    check(nl != std::string::npos, "an answer without its line feed");
    auto a = base::jsonParse(std::string_view(all).substr(at, nl - at));
    check(a && a->is_object(), "an answer that is no JSON object");
    check(a->value("jsonrpc", "") == "2.0" && a->contains("id"), "an answer without its frame");
    check(a->contains("result") != a->contains("error"), "an answer with both or neither of result and error");
    answers++;
  }
  check(answers <= lines + 1, "more answers than lines");
  return 0;
}
