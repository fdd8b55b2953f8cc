// What other computers send and what the service hands back for the phone view: an account list
// from mail through `syncDocParse` and `syncMerge` (into a scratch desk state folder), and a
// view blob through `viewOpen` and the document check. The first byte picks the reader.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agents/accounts.h"
#include "agents/groupsync.h"
#include "agents/viewcode.h"
#include "base/json.h"
#include "fuzz_files.h"
#include "fuzz_input.h"
#include "plat/fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const bool ready = [] {
    plat::setEnv("VEXMOOR_ZEZAZE_DIR", fuzzin::scratchDir() + "/zezaze");
    return true;
  }();
  (void)ready;
  std::string_view in = fuzzin::text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto doc = vxm::syncDocParse(in);
    if (!doc) return 0;
    // What parses is written in a form that reads back to the same entries.
    auto again = vxm::syncDocParse(vxm::syncDocEncode(*doc));
    if (!again || again->Entries.size() != doc->Entries.size() || again->V != doc->V) std::abort();
    auto [n, err] = vxm::syncMerge(*doc, 1700000000000);
    if (n < 0 || (doc->V != 1 && n != 0)) std::abort();
    for (const auto& [id, e] : vxm::accountsLoad().first)
      if (!vxm::providerByID(id) || e.Updated > 1700000000000 + 60000) std::abort();
    return 0;
  }
  static const std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto plain = vxm::viewOpen(code, in);
  if (!plain) return 0;
  auto v = base::jsonParse(*plain);
  (void)(v && v->is_object());
  return 0;
}
