// The one judgement of what may leave this computer: by the file's real place, its name, and
// what its first part holds.
#include "hosttools/judge.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <map>

#include <re2/re2.h>
#include <re2/set.h>

#include "base/text.h"
#include "core/loginstore.h"
#include "hosttools/contain.h"
#include "hosttools/secrets.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

// A token format as the well-known secret scanners publish it. `real` turns down what the
// format's own documentation prints as its example, or a placeholder standing in for one.
struct tokenRule {
  const char* re;
  const char* why;
  bool (*real)(std::string_view hit) = nullptr;
};

bool notExample(std::string_view hit) { return !base::hasSuffix(hit, "EXAMPLE"); }

// A password in a URL that is a template's or a document's stand-in: "${PASS}", "<password>".
bool realPassword(std::string_view hit) {
  size_t scheme = hit.find("://");
  size_t at = hit.rfind('@');
  size_t colon = hit.find(':', scheme + 3);
  if (scheme == std::string_view::npos || at == std::string_view::npos || colon >= at) return false;
  std::string pass = base::lower(hit.substr(colon + 1, at - colon - 1));
  if (pass.empty() || std::string_view("${<%[*(").find(pass[0]) != std::string_view::npos) return false;
  for (std::string_view stand :
       {"password", "pass", "passwd", "pwd", "secret", "changeme", "xxx", "xxxx", "xxxxxx", "****", "******", "..."})
    if (pass == stand) return false;
  return true;
}

// clang-format off
const tokenRule kRules[] = {
    {R"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----(?:\s|\\[rn])+(?:[A-Za-z-]+: [^\r\n]*\r?\n)*(?:\s|\\[rn])*[A-Za-z0-9+/=]{40})",
     "holds a private key"},
    {R"(PuTTY-User-Key-File-[0-9]+: )", "holds a private key"},
    {R"(AGE-SECRET-KEY-1[0-9A-Z]{58})", "holds a private key"},
    {R"(\b(?:AKIA|ASIA|ABIA|ACCA|A3T[A-Z0-9])[A-Z0-9]{16}\b)", "holds an AWS access key", notExample},
    {R"((?i)aws_?secret_?access_?key["']?\s*[:=]\s*["']?[A-Za-z0-9/+]{40}\b)", "holds an AWS access key"},
    {R"(\bgh[pousr]_[A-Za-z0-9]{36}\b)", "holds a GitHub token"},
    {R"(\bgithub_pat_[A-Za-z0-9_]{50,})", "holds a GitHub token"},
    {R"(\bgl(?:pat|dt|rt|ptt|cbt|oas)-[A-Za-z0-9_-]{20,})", "holds a GitLab token"},
    {R"(\bxox[baprse]-[A-Za-z0-9-]{10,})", "holds a Slack token"},
    {R"(hooks\.slack\.com/services/T[A-Z0-9]+/B[A-Z0-9]+/[A-Za-z0-9]{20,})", "holds a Slack webhook"},
    {R"(\b[sr]k_live_[A-Za-z0-9]{20,})", "holds a Stripe key"},
    {R"(\bAIza[0-9A-Za-z_-]{35})", "holds a Google API key"},
    {R"(\bGOCSPX-[A-Za-z0-9_-]{28})", "holds a Google client secret"},
    {R"(\bsk-ant-[A-Za-z0-9_-]{40,})", "holds an Anthropic API key"},
    {R"(\bsk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{40,})", "holds an OpenAI API key"},
    {R"(\bsk-[A-Za-z0-9]{20}T3BlbkFJ[A-Za-z0-9]{20})", "holds an OpenAI API key"},
    {R"(\bsk-[A-Za-z0-9]{48}\b)", "holds an OpenAI API key"},
    {R"(\bxai-[A-Za-z0-9]{70,})", "holds an xAI API key"},
    {R"(\bgsk_[A-Za-z0-9]{48,})", "holds a Groq API key"},
    {R"(\br8_[A-Za-z0-9]{37}\b)", "holds a Replicate token"},
    {R"(\bhf_[A-Za-z0-9]{34,}\b)", "holds a Hugging Face token"},
    {R"(\bnpm_[A-Za-z0-9]{36}\b)", "holds an npm token"},
    {R"(\bpypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,})", "holds a PyPI token"},
    {R"((?m)^\s*(?:\S*:)?_(?:authToken|auth)\s*=\s*["']?[^\s$"'{<])", "holds a registry's token"},
    {R"((?m)^\s*npmAuth(?:Token|Ident)\s*:\s*["']?[^\s$"'{<])", "holds a registry's token"},
    {R"((?m)^\s*(?:\S*:)?_password\s*=\s*["']?[^\s$"'{<])", "holds a password"},
    {R"(\b[A-Za-z][A-Za-z0-9+.-]{1,20}://[^\s/:@"'<>]+:[^\s/@"'<>]+@[A-Za-z0-9.\[-])", "holds a URL with a password",
     realPassword},
    {R"(\bSG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}\b)", "holds a SendGrid key"},
    {R"(\bdo[por]_v1_[a-f0-9]{64}\b)", "holds a DigitalOcean token"},
    {R"(\bshp(?:at|ss|ca|pa)_[a-fA-F0-9]{32}\b)", "holds a Shopify token"},
    {R"(\bhvs\.[A-Za-z0-9_-]{90,})", "holds a Vault token"},
    {R"(\b[A-Za-z0-9]{14}\.atlasv1\.[A-Za-z0-9_-]{60,})", "holds a Terraform token"},
    {R"(\bdp\.(?:pt|st|sa|ct)\.[A-Za-z0-9]{40,})", "holds a Doppler token"},
    {R"(\blin_api_[A-Za-z0-9]{40}\b)", "holds a Linear key"},
    {R"(\bdapi[a-f0-9]{32}\b)", "holds a Databricks token"},
    {R"(\b[0-9]{8,10}:AA[0-9A-Za-z_-]{33}\b)", "holds a Telegram bot token"},
    {R"(AccountKey=[A-Za-z0-9+/]{86}==)", "holds an Azure storage key"},
};
// clang-format on

struct scanner {
  re2::RE2::Set set{options(), re2::RE2::UNANCHORED};
  std::vector<std::unique_ptr<re2::RE2>> each;
  bool ok = true;

  static re2::RE2::Options options() {
    re2::RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(64 << 20);
    return o;
  }

  scanner() {
    for (const auto& r : kRules) {
      ok = set.Add(r.re, nullptr) >= 0 && ok;
      // Only a rule that looks at its hit is run again alone.
      each.push_back(r.real ? std::make_unique<re2::RE2>(std::string("(") + r.re + ")", options()) : nullptr);
    }
    ok = set.Compile() && ok;
  }

  // Whether rule `i` holds once the text has been seen to match it somewhere.
  bool holds(size_t i, std::string_view text) const {
    if (!kRules[i].real) return true;
    re2::StringPiece in(text.data(), text.size()), hit;
    while (re2::RE2::FindAndConsume(&in, *each[i], &hit))
      if (kRules[i].real(std::string_view(hit.data(), hit.size()))) return true;
    return false;
  }
};

const scanner& theScanner() {
  static const scanner s;
  return s;
}

// The places that are not the table's own steps: those the tools' variables and the settings
// name, where linked places really lie, this product's own folders; and, only once a file
// with several names is judged, the hard-linked files among them. Remade when the variables
// that name them change, and every few seconds, as places are made while a host runs.
struct placesNow {
  std::string key;
  std::chrono::steady_clock::time_point made;
  std::vector<std::pair<std::string, std::string>> where;  // absolute place, what it is
  bool linksMade = false;
  std::map<std::pair<uint64_t, uint64_t>, std::string> linkOf;
};

// What the places follow, read on every judgement, so it must stay cheap: the account's own
// home does not change while the program runs.
std::string placesKey() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out{"HOME", "VXM_CONTAIN_HOMES"};
    for (const auto& e : secretPlaces())
      if (!e.env.empty()) out.emplace_back(e.env);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "VEXMOOR_XD_DIR", "VEXMOOR_CONFIG_DIR"})
      out.emplace_back(v);
    return out;
  }();
  std::string key;
  for (const auto& n : names) key += plat::getEnv(n.c_str()) + "\n";
  return key;
}

std::mutex& placesMu() {
  static std::mutex mu;
  return mu;
}

placesNow& placesCache() {
  static placesNow p;
  return p;
}

// Under the lock.
placesNow& currentPlaces() {
  placesNow& p = placesCache();
  std::string key = placesKey();
  auto now = std::chrono::steady_clock::now();
  if (p.key == key && now - p.made < std::chrono::seconds(5) && !p.where.empty()) return p;
  p = placesNow{};
  p.key = std::move(key);
  p.made = now;
  for (const auto& w : secretPlacesFor(containHomes())) {
    if (w.entry->byContent) continue;
    p.where.emplace_back(w.path, std::string(w.entry->what));
    // A folder on the way there may be a link (~/.config kept in a dotfiles folder): the place
    // is where it really lies.
    if (auto real = plat::resolvePath(w.path); real && *real != w.path)
      p.where.emplace_back(*real, std::string(w.entry->what));
  }
  std::string cfg = plat::getEnv("VEXMOOR_CONFIG_DIR");
  for (const std::string& own : {cfg.empty() ? defaultConfigDir() : cfg, plat::dataHome() + "/vexmoor-protect"}) {
    if (own.empty() || own[0] != '/') continue;
    const char* what =
        base::hasSuffix(own, "/vexmoor-protect") ? "this product's sealing key" : "this product's own config folder";
    p.where.emplace_back(own, what);
    if (auto real = plat::resolvePath(own); real && *real != own) p.where.emplace_back(*real, what);
  }
  return p;
}

// The table's files that have other names, by device and inode. The walk of a folder is bounded:
// a browser's profile holds thousands of files.
void makeLinks(placesNow& p) {
  p.linksMade = true;
  auto note = [&](const std::string& file, const std::string& what) {
    plat::FileInfo fi;
    if (!plat::statPath(file, false, fi) && fi.type == plat::FileType::regular && fi.nlink > 1)
      p.linkOf.emplace(std::make_pair(fi.dev, fi.ino), what);
  };
  for (const auto& [place, what] : p.where) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(place, ec))) {
      note(place, what);
      continue;
    }
    int seen = 0;
    for (auto it = fs::recursive_directory_iterator(place, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator() && seen < 2000; it.increment(ec), seen++) {
      if (it.depth() >= 4) it.disable_recursion_pending();
      std::error_code fec;
      if (it->is_regular_file(fec) && !it->is_symlink(fec)) note(it->path().string(), what);
    }
  }
}

std::string isWhat(std::string_view what) { return "is " + std::string(what.empty() ? "a secret" : what); }

bool within(const std::string& path, const std::string& place) {
  return path == place ||
         (path.size() > place.size() && path.compare(0, place.size(), place) == 0 && path[place.size()] == '/');
}

// The place and name rules, on the path as given and where it really lies.
std::string placeWhy(const std::string& path, const std::string& real) {
  const bool same = path == real;
  for (const std::string* p : {&path, &real}) {
    if (const secretPlace* e = secretPlaceOf(*p); e && !e->byContent) return isWhat(e->what);
    if (same) break;
  }
  std::lock_guard<std::mutex> lock(placesMu());
  placesNow& now = currentPlaces();
  for (const auto& [place, what] : now.where)
    if (within(real, place) || (!same && within(path, place))) return isWhat(what);
  return {};
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  fs::path a = fs::absolute(path, ec);
  return ec ? path : a.lexically_normal().generic_string();
}

}  // namespace

std::string secretInText(std::string_view text) {
  if (text.size() > kJudgedBytes) text = text.substr(0, kJudgedBytes);
  if (text.find('\0') != std::string_view::npos) return {};
  const scanner& s = theScanner();
  std::vector<int> hits;
  if (!s.ok || !s.set.Match(re2::StringPiece(text.data(), text.size()), &hits)) return {};
  std::sort(hits.begin(), hits.end());
  for (int i : hits)
    if (s.holds(static_cast<size_t>(i), text)) return kRules[i].why;
  return {};
}

std::string keptHomePlaceWhy(const std::string& path) {
  if (path.empty()) return {};
  std::string abs = absolute(path);
  auto real = plat::resolvePath(abs);
  std::string why = placeWhy(abs, real ? *real : abs);
  if (!why.empty()) return why;
  // Another name of a file of the table: the same bytes, wherever the name lies.
  plat::FileInfo fi;
  if (plat::statPath(abs, true, fi) || fi.type != plat::FileType::regular || fi.nlink < 2) return {};
  std::lock_guard<std::mutex> lock(placesMu());
  placesNow& now = currentPlaces();
  if (!now.linksMade) makeLinks(now);
  if (auto it = now.linkOf.find({fi.dev, fi.ino}); it != now.linkOf.end()) return "is another name of " + it->second;
  return {};
}

std::string keptHomeWhy(const std::string& path) {
  std::string why = keptHomePlaceWhy(path);
  if (!why.empty()) return why;
  // Only a regular file is read, without waiting: a pipe or a device could hold the judgement
  // forever.
  auto fd = plat::openFd(path, plat::oflags::read | plat::nfflags::nonBlock | plat::nfflags::noTerminal);
  if (!fd) return {};
  plat::FileInfo fi;
  std::string head;
  if (!plat::statFd(fd->get(), fi) && fi.type == plat::FileType::regular) {
    head.resize(std::min<size_t>(kJudgedBytes, static_cast<size_t>(fi.size)));
    size_t got = 0;
    while (got < head.size()) {
      auto r = plat::readSome(fd->get(), std::span<char>(head.data() + got, head.size() - got));
      if (r.err || r.n <= 0) break;
      got += static_cast<size_t>(r.n);
    }
    head.resize(got);
  }
  return secretInText(head);
}

}  // namespace vxm
