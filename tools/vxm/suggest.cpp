/*
 * Finds up to three command words close to a mistyped one, among the words of the general usage
 * text. A prefix match counts as distance 0 and the others are ranked by editDistance; the stable
 * sort keeps the usage text's order among equals.
 */
#include <algorithm>

#include "base/text.h"
#include "core/client.h"
#include "help.h"
#include "shell.h"

namespace vxm {

namespace {

struct hit {
  std::string v;
  int d;
};

}  // namespace

int editDistance(const std::string& a, const std::string& b) {
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); i++) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); j++) {
      int sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::vector<std::string> nearCommands(const std::string& word) {
  // Shorter words allow fewer edits: "chta" may be 2 off and so finds chat, three letters may be 1
  // off.
  int threshold = word.size() >= 4 ? 2 : word.size() == 3 ? 1 : 0;
  std::vector<hit> hits;
  for (const std::string& cand : usageWords()) {
    if (word.size() >= 2 && base::hasPrefix(cand, word)) {
      hits.push_back({cand, 0});
    } else if (cand.size() > 2) {
      int d = editDistance(word, cand);
      if (d <= threshold) hits.push_back({cand, d});
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const hit& a, const hit& b) { return a.d < b.d; });
  std::vector<std::string> out;
  for (size_t i = 0; i < hits.size() && i < 3; i++) out.push_back(hits[i].v);
  return out;
}

}  // namespace vxm
