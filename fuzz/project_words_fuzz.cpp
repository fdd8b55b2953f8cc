// Argument words as the project commands read them (split at NUL bytes): picking the project,
// the word rules, a thing to move and a proposal's topic. A picked project always matches the
// project pattern; a topic is never empty.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "git/project.h"
#include "git/projects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzin::text(data, size);
  std::vector<std::string> words;
  for (size_t from = 0; from <= in.size() && words.size() < 64;) {
    size_t cut = in.find('\0', from);
    words.emplace_back(in.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from));
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  std::string env = words.empty() ? "" : words.back();
  auto pick = vxm::issueProjectWith(
      words, env, [&] { return words.empty() ? std::string() : words[0]; },
      [] { return std::string("http://127.0.0.1:1/git"); });
  if (pick && !vxm::projectNameOK(pick->project)) {
    std::fprintf(stderr, "picked a name outside the pattern\n");
    std::abort();
  }
  (void)vxm::wordsPositional(words, {"--body", "-R"});
  (void)vxm::wordsValue(words, "--from");
  (void)vxm::wordsSwitch(words, "--json");
  (void)vxm::rmArgs(words);
  for (const auto& w : words) (void)vxm::pmParseThing(w);
  std::string topic = vxm::proposeTopic(words.size() > 1 ? words[1] : "", words.size() > 2 ? words[2] : "", "main",
                                        words.empty() ? "" : words[0]);
  if (topic.empty()) {
    std::fprintf(stderr, "an empty topic\n");
    std::abort();
  }
  return 0;
}
