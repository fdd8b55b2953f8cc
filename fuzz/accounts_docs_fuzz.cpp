// The accounts' readers of outside text: a peer program's output stream line by line through
// `peerEvent`, an "accounts.json" as found on disk, and a usage document (the reader's or
// "usage.json"). The first byte picks the reader. What parses is written back and must read
// again to the same value.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agents/accounts.h"
#include "agents/peer.h"
#include "agents/usage.h"
#include "base/json.h"
#include "base/text.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzzin::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      vxm::peerResult r;
      size_t start = 0;
      while (start <= in.size()) {
        size_t nl = in.find('\n', start);
        if (nl == std::string_view::npos) nl = in.size();
        if (auto ev = base::jsonParse(in.substr(start, nl - start))) {
          std::string step = vxm::peerEvent(*ev, r);
          if (vxm::trimStep(step).size() > 100) std::abort();
        }
        start = nl + 1;
      }
      (void)base::jsonEncode(vxm::peerResultJSON(r));
      return 0;
    }
    case 1: {
      bool ok = false;
      auto [entries, unofficial] = vxm::accountsParse(in, &ok);
      if (!ok && (!entries.empty() || unofficial)) std::abort();
      // The form the file is written in reads back to the same entries.
      nlohmann::json doc;
      doc["entries"] = nlohmann::json::object();
      for (const auto& [id, e] : entries)
        doc["entries"][id] = {{"provider", e.Provider},  {"enabled", e.Enabled}, {"has_key", e.HasKey},
                              {"has_login", e.HasLogin}, {"updated", e.Updated}, {"key_tail", e.KeyTail}};
      if (unofficial) doc["unofficial"] = true;
      auto [again, u2] = vxm::accountsParse(base::jsonEncode(doc));
      // Ids that are not UTF-8 are written replaced, and two of them may then be one.
      bool plain = true;
      for (const auto& [id, e] : entries) plain = plain && base::validUTF8(id);
      if ((plain && again.size() != entries.size()) || u2 != unofficial) std::abort();
      return 0;
    }
    default: {
      vxm::usageDoc d = vxm::usageParse(in);
      std::string out = base::jsonEncode(vxm::usageJSON(d));
      vxm::usageDoc again = vxm::usageParse(out);
      if (again.Generated != d.Generated || again.Cards.size() != d.Cards.size()) std::abort();
      return 0;
    }
  }
}
