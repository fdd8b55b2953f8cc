// The words of `vxm tv`, split at NUL bytes: the option reader and the check items. An item's
// text is the input or its start, and its state one of the three.
#include <cstdlib>

#include "fuzz_input.h"
#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzin::text(data, size);
  std::vector<std::string> words;
  for (size_t from = 0;;) {
    size_t at = in.find('\0', from);
    words.emplace_back(in.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  vxm::tvArgs a = vxm::tvReadArgs(words);
  for (const auto& t : a.items) {
    auto [text, state] = vxm::tvItem(t);
    if (state != "ok" && state != "pending" && state != "failed") std::abort();
    if (t.compare(0, text.size(), text) != 0) std::abort();
  }
  for (const auto& w : words) (void)vxm::tvItem(w);
  return 0;
}
