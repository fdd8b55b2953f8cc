// The quick JSON view of transcript lines against the full parser: any bytes are taken or
// refused alike, read as the same value, and a line makes the same events either way.
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/transcript.h"
#include "base/json.h"
#include "jsonview.h"

namespace {

std::string eventsText(const std::vector<vxm::xdEvent>& evs) {
  std::string out;
  for (const auto& e : evs) out += base::jsonEncode(vxm::xdEventJSON(e)) + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vxm::jsonDoc doc;
  bool took = doc.parse(text);
  auto full = base::jsonParse(text);
  if (took != full.has_value()) std::abort();
  if (!took) return 0;
  if (doc.root().json() != *full) std::abort();
  if (!text.starts_with("{") || !full->is_object()) return 0;
  if (eventsText(vxm::xdParseLine("claude", text)) != eventsText(vxm::xdParseClaude(*full))) std::abort();
  if (eventsText(vxm::xdParseLine("codex", text)) != eventsText(vxm::xdParseCodex(*full))) std::abort();
  return 0;
}
