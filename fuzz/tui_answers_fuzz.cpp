// What the full-screen client reads from the box and the service: session preferences (decoded,
// encoded, decoded again: nothing lost, the second encoding the same as the first), SESSION
// and LIST frames, step payloads and the service's answers. Input: one byte choosing the
// reader, then the bytes.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_input.h"
#include "tui/backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzzin::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      vxm::tuiPrefs p = vxm::decodePrefs(in);
      std::string once = vxm::encodePrefs(p);
      vxm::tuiPrefs again = vxm::decodePrefs(once);
      if (vxm::encodePrefs(again) != once) std::abort();
      for (const auto& [k, v] : p.raw) {
        if (k == "pins" || k == "names" || k == "archived" || k == "collapsed") continue;
        auto it = again.raw.find(k);
        if (it == again.raw.end() || it->second != v) std::abort();
      }
      break;
    }
    case 1: {
      std::string line(in.substr(0, in.find('\n')));
      auto keys = vxm::headerKeys(base::fields(line));
      (void)vxm::sessionFrom(keys);
      auto n = vxm::listCount(keys);
      if (n && (*n < 0 || *n > 100000)) std::abort();
      break;
    }
    case 2: {
      vxm::stepInfo st;
      (void)vxm::parseStep(in, st);
      break;
    }
    default: {
      auto v = base::jsonParse(in);
      if (!v) break;
      (void)vxm::mergePeople(*v);
      (void)vxm::personFrom(*v);
      (void)vxm::msgFrom(*v);
      (void)vxm::mailThreadFrom(*v);
      (void)vxm::mailFullFrom(*v);
      (void)vxm::calEventFrom(*v);
      (void)vxm::themeFrom(*v);
      break;
    }
  }
  return 0;
}
