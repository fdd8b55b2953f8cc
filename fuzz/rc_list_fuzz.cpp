// Session rows (a JSON array, as the extra row files and the desktop's list give them) to the
// relay's list line: at most 30 rows and 12288 bytes, "total" the rows not moved, and loops of
// parents that end.
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "connector/sessions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = base::jsonParse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto rows = vxm::rcSessionRows(*v, 200);
  int64_t kept = 0;
  for (const auto& r : rows) kept += r.State != "moved";
  std::vector<std::pair<std::string, std::string>> parents;
  for (const auto& r : rows) parents.emplace_back(r.Kind + ":" + r.Sid, r.Parent);
  auto line = vxm::rcListBuild(rows, true, 1, parents);
  std::string text = base::jsonEncode(line);
  size_t shown = line.contains("rows") ? line["rows"].size() : 0;
  if (shown > vxm::kListRows || (shown > 0 && text.size() > vxm::kListBytes) || line["total"] != kept ||
      line["live"].get<int64_t>() > kept) {
    std::fprintf(stderr, "a list line out of bounds: %zu rows, %zu bytes\n", shown, text.size());
    std::abort();
  }
  // The line is valid JSON the phone can read back.
  if (!base::jsonParse(text)) std::abort();
  return 0;
}
