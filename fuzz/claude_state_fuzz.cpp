// Claude Code's files as the tab start reads them: a state file through the raw-preserving
// edit, the ACCOUNTS list, and a checkout's ".git" file and config with the owner test of its
// origin. The first byte picks the reader. An edit adds one member and keeps every other one:
// decoded equal and, but for the white space between tokens, byte for byte the same.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agents/claudeaccts.h"
#include "agents/claudestate.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "fuzz_files.h"
#include "fuzz_input.h"
#include "plat/fs.h"

namespace {

// The raw text without the white space between its tokens.
std::string tokens(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < v.size() && v[j] != '"') j += v[j] == '\\' ? 2 : 1;
      out.append(v.substr(i, std::min(j + 1, v.size()) - i));
      i = j;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void editOnce(std::string_view body) {
  std::string path = fuzzin::scratchFile("state.json", body);
  std::error_code ec;
  std::filesystem::remove(path + ".bak-vxm", ec);
  vxm::rawObject before;
  auto whole = base::jsonParse(body);
  bool object = whole && whole->is_object() && vxm::rawMembers(body, before);
  base::Error e = vxm::claudeStateEdit(path, [](vxm::rawObject& obj) {
    obj["vxmFuzzMark"] = "true";
    return true;
  });
  auto after = base::readFile(path);
  if (!after) fail("the state file went away");
  if (!object) {
    if (!e && *after != body && !base::trimSpace(body).empty()) fail("a file that is no object was rewritten");
    return;
  }
  if (e) return;
  vxm::rawObject now;
  auto again = base::jsonParse(*after);
  if (!again || !again->is_object() || !vxm::rawMembers(*after, now)) fail("the edit wrote no object");
  if (now.size() != before.size() + (before.count("vxmFuzzMark") ? 0 : 1)) fail("members were lost or added");
  for (const auto& [k, v] : before) {
    if (k == "vxmFuzzMark") continue;
    auto it = now.find(k);
    if (it == now.end()) fail("a member was lost");
    if (tokens(it->second) != tokens(v)) fail("a member's bytes changed");
  }
}

void accountsOnce(std::string_view body) {
  (void)fuzzin::scratchFile("ACCOUNTS", body);
  std::vector<vxm::claudeAcct> got = vxm::claudeAccounts();
  for (size_t i = 0; i < got.size(); i++) {
    const auto& a = got[i];
    if (a.Name.empty() || a.Name.size() > 80 || a.Name == "." || a.Name == "..") fail("an invalid name was listed");
    for (char c : a.Name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != '@')
        fail("an invalid name was listed");
    for (size_t j = 0; j < i; j++)
      if (got[j].Name == a.Name) fail("a name was listed twice");
  }
}

void checkoutOnce(uint8_t how, std::string_view body) {
  std::string checkout = fuzzin::scratchDir() + "/checkout";
  std::error_code ec;
  std::filesystem::remove_all(checkout, ec);
  std::filesystem::create_directories(checkout + "/.git-real", ec);
  if (how % 2 == 0) {
    std::filesystem::create_directories(checkout + "/.git", ec);
    (void)fuzzin::scratchFile("checkout/.git/config", body);
  } else {
    // A linked worktree: the ".git" file and a "commondir" both come from the input.
    size_t cut = body.find('\n');
    std::string_view gitFile = body.substr(0, cut), rest = cut == std::string_view::npos ? "" : body.substr(cut + 1);
    (void)fuzzin::scratchFile("checkout/.git", gitFile);
    (void)fuzzin::scratchFile("checkout/.git-real/commondir", rest);
    (void)fuzzin::scratchFile("checkout/.git-real/config", rest);
  }
  std::string url = vxm::gitOriginURL(checkout);
  static const std::vector<vxm::personName> names = {{"", "me"}, {"github.com", "you"}, {"git.test", "x"}};
  bool owned = vxm::originOwnedBy(url, names);
  if (url.empty() && owned) fail("no origin counted as the person's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    plat::setEnv("AI_STATE_DIR", fuzzin::scratchDir());
    plat::setEnv("FLEET_CLAUDE_DIRS", fuzzin::scratchDir() + "/no-sign-ins");
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  std::string_view body = fuzzin::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: editOnce(body); break;
    case 1: accountsOnce(body); break;
    default: checkoutOnce(data[0] / 3, body); break;
  }
  return 0;
}
