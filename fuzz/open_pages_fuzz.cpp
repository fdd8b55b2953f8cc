// The page-open readers: an address as a command or a tab gives it, an argument list in the
// style of a desktop "open" command, and a request line of the page-open socket. An address
// that passes reads back as itself, and an argument list that passes holds 1 to 8 of them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "deskhost/open.h"
#include "fuzz_input.h"

namespace {

void checkAddress(const std::string& u) {
  if (u.empty()) return;
  if ((!u.starts_with("http://") && !u.starts_with("https://")) || vxm::deskOpenURL(u) != u) {
    std::fprintf(stderr, "a checked address does not read back as itself: %s\n", u.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzzin::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      checkAddress(vxm::deskOpenURL(in));
      (void)vxm::deskOpenWhere(in);
      break;
    case 1: {
      // Arguments are the input's pieces between NUL bytes.
      std::vector<std::string> args;
      for (size_t at = 0; at <= in.size();) {
        size_t end = in.find('\0', at);
        if (end == std::string_view::npos) end = in.size();
        args.emplace_back(in.substr(at, end - at));
        at = end + 1;
      }
      vxm::openArgs a = vxm::deskOpenArgs(args);
      if (a.ok && (a.addresses.empty() || a.addresses.size() > vxm::kOpenMaxPages)) std::abort();
      for (const auto& u : a.addresses) checkAddress(u);
      break;
    }
    default:
      if (auto r = vxm::openSockRead(in))
        for (const auto& u : r->urls) checkAddress(vxm::deskOpenURL(u));
      break;
  }
  return 0;
}
