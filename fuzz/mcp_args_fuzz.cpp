// Arguments an agent program gives the service tools: the input as one JSON value, handed to
// every builder as the arguments (an object as it is, anything else under every member name the
// tools read). A builder gives words or a refusal, never both; numbers become plain decimals;
// the moves are written back as JSON; the prompt stays the last word, after "--".
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "fuzz_input.h"
#include "mcp.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "mcp_args: %s\n", what);
  std::abort();
}

const char* const kKeys[] = {"prompt", "resume", "session_id", "project",  "timeout_s", "max_turns", "id",   "since",
                             "chat",   "limit",  "before",     "device",   "state",     "moves",     "note", "agent",
                             "batch",  "kind",   "title",      "computer", "leaf",      "number"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = base::jsonParse(fuzzin::text(data, size));
  if (!v) return 0;
  nlohmann::json args = *v;
  if (!args.is_object()) {
    args = nlohmann::json::object();
    for (const char* k : kKeys) args[k] = *v;
  }
  for (const char* k : kKeys) {
    std::string w = vxm::vxmMCPStr(args, k);
    if (args[k].is_number()) check(w.find_first_of("eE") == std::string::npos, "a number with an exponent");
  }
  for (const auto& tool : vxm::vxmMCPTools()) {
    std::string name = tool["name"];
    vxm::mcpWords m = vxm::vxmMCPWords(name, args);
    check(m.known, "a listed tool the builders do not know");
    check(m.ok == m.refusal.empty(), "a refusal without its text, or words with one");
    check(m.ok != m.words.empty(), "words and a refusal together");
    for (size_t i = 0; i + 1 < m.words.size(); i++)
      if (m.words[i] == "--moves-json") {
        auto moves = base::jsonParse(m.words[i + 1]);
        check(moves && moves->is_array() && !moves->empty(), "moves that do not read back");
      }
    if (name == "chat_run" && m.ok) {
      check(m.words.size() >= 2 && m.words[m.words.size() - 2] == "--", "the prompt not after --");
      check(!m.words.back().empty(), "an empty prompt");
    }
  }
  return 0;
}
