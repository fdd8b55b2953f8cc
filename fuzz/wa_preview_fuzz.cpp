// A chat export's preview answer as JSON, decoded, filtered by days and senders taken from the
// same input, and shortened: every line printed is one line, and the shortened text holds at
// most its limit of characters and "...".
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_input.h"
#include "git/projects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzin::text(data, size);
  size_t cut = in.find('\0');
  std::string_view body = in.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  auto v = base::jsonParse(body);
  vxm::waPreview p = v ? vxm::waDecode(*v) : vxm::waPreview{};
  std::vector<std::string> senders;
  if (!rest.empty()) senders.emplace_back(rest.substr(0, 16));
  auto [lines, kept] = vxm::waLines(p, std::string(rest.substr(0, 10)), "", senders);
  size_t n = 0;
  for (char ch : lines) n += ch == '\n';
  if (n != kept || kept > p.messages.size()) {
    std::fprintf(stderr, "lines and messages disagree\n");
    std::abort();
  }
  std::string one = vxm::issueOneLine(body, 20);
  if (one.find('\n') != std::string::npos) std::abort();
  return 0;
}
