// A claim the service answers, to the files the inbox saves and the text it would type: the
// text never carries a control character or an invisible one, whatever the report holds.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/client.h"
#include "fuzz_files.h"
#include "inbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    // No desk host answers here: a delivery that gets as far as the sessions fails there.
    ::setenv("VEXMOOR_XD_DIR", (fuzzin::scratchDir() + "/no-xd").c_str(), 1);
    return true;
  }();
  (void)once;
  static auto c = [] {
    auto cl = vxm::newClientWith(nullptr, nullptr, nullptr);
    cl->server = "https://vexmoor.example";
    return cl;
  }();
  auto claim = nlohmann::json::parse(data, data + size, nullptr, false);
  if (claim.is_discarded()) return 0;
  if (claim.is_object()) {
    auto rep = claim.find("report");
    if (rep != claim.end() && rep->is_object()) {
      std::string url = claim.value("url", nlohmann::json()).is_string() ? claim["url"].get<std::string>() : "";
      std::string text = vxm::rcReportText(*c, "br_0123456789abcdef", *rep, "/r.json", "", url);
      std::string_view rest = text;
      while (!rest.empty()) {
        auto [cp, n] = base::decodeRune(rest);
        rest.remove_prefix(n ? n : 1);
        if ((cp < 32 && cp != '\n' && cp != '\t') || (cp >= 127 && cp <= 159) || cp == 0x2028 || cp == 0x2029 ||
            base::runeCategory(cp) == "Cf")
          std::abort();
      }
    }
  }
  vxm::rcInboxSetting in{fuzzin::scratchDir() + "/inbox", "", true};
  auto note = vxm::rcReportDeliver(*c, in, "br_0123456789abcdef", claim.is_object() ? claim : nlohmann::json());
  if (note) std::abort();
  return 0;
}
