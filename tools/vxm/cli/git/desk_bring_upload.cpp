// Bringing a folder by upload, for a computer without git: the folder's files, within their
// ".gitignore" rules and the limits, go to the service in one request and the service puts them
// into the project. The folder reader is also the git way's first look at a folder.
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "git/git.h"
#include "gitrun.h"
#include "savejudge.h"
#include "hosttools/hosttools.h"
#include "hosttools/judge.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace fs = std::filesystem;

// These rules are parsed first, with an empty base, so they hold at any depth, and a folder's own
// ".gitignore" can take one back: a later "!node_modules/" wins.
extern constexpr std::string_view bringIgnoreDefaults =
    ".DS_Store\nThumbs.db\ndesktop.ini\nnode_modules/\n.pio/\n.venv/\nvenv/\n__pycache__/\n*.pyc\n.gradle/\n.idea/\n"
    ".vscode/ipch/\n";

// readBringFolder returns this beside the files gathered so far, and bringUpload compares against
// it to word its own message, so both must use this one value.
const base::Error errBringTooBig = base::newError("too big");

namespace {

constexpr size_t kReplyMax = 1 << 20;

// Shell-pattern match of the whole name: "*" and "?" never match "/"; a malformed class matches
// nothing. Iterative with one backtrack point, so no pattern costs more than quadratic time.
bool classMatch(std::string_view p, size_t& i, char c, bool& ok) {
  // p[i] is just past '['.
  bool neg = i < p.size() && p[i] == '^';
  if (neg) i++;
  bool hit = false, first = true;
  // A "]" straight after "[" or "[^" is a member, not the end: "[]a]" matches "]" or "a".
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    char lo = p[i];
    if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
    i++;
    char hi = lo;
    // A "-" just before the closing "]" is a plain member, so "[a-]" matches "a" or "-". Otherwise
    // it makes a range, whose upper end may be escaped too.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      hi = p[i + 1];
      if (hi == '\\' && i + 2 < p.size()) hi = p[++i + 1];
      i += 2;
    }
    if (c >= lo && c <= hi) hit = true;
  }
  // The pattern ran out before a closing "]". Clearing ok makes globMatch give up at once instead
  // of trying the last "*" again.
  if (i >= p.size()) {
    ok = false;
    return false;
  }
  i++;  // past ']'
  // The "/" test comes after the negation, so even "[^a]" can't step over a folder boundary.
  return hit != neg && c != '/';
}

bool globMatch(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        starP = ++pi;
        starS = si;
        continue;
      }
      if (pc == '?' && s[si] != '/') {
        pi++, si++;
        continue;
      }
      if (pc == '[') {
        size_t j = pi + 1;
        bool ok = true;
        bool m = classMatch(p, j, s[si], ok);
        if (!ok) return false;
        if (m) {
          pi = j, si++;
          continue;
        }
      } else if (pc == '\\' && pi + 1 < p.size()) {
        if (p[pi + 1] == s[si]) {
          pi += 2, si++;
          continue;
        }
      } else if (pc != '?' && pc == s[si]) {
        pi++, si++;
        continue;
      }
    }
    // Back to the last "*", which takes one more character (never a "/").
    if (starP == std::string_view::npos || s[starS] == '/') return false;
    pi = starP;
    si = ++starS;
  }
  while (pi < p.size() && p[pi] == '*') pi++;
  // A malformed class left over still makes the pattern malformed.
  return pi == p.size();
}

constexpr const char* kLinkLeadsOut = "a link that leads out of the folder";

// State of one walk. The rules work as a stack: a folder's own are added on the way down and cut
// off on the way back, so their order is outermost first. The limits are held by reference and
// must outlive the walker.
struct walker {
  const bringLimits& lim;
  std::vector<bringIgnore> rules;
  std::vector<bringFile> files;
  int64_t total = 0;
  // Set once a limit is passed. Each level of the recursion tests it before its next name, so the
  // whole walk unwinds without reading on.
  bool stopped = false;
  // Empty when the folder could not be resolved; leadsOut then counts every link as leading out.
  std::string root;  ///< the folder with its links resolved
  judgement own;

  judgement& judged() { return lim.judged ? *lim.judged : own; }

  void leave(const std::string& r, std::string why) {
    if (lim.leftOut) lim.leftOut->push_back({r, std::move(why)});
  }

  // A link that leads out of the folder (or nowhere) would carry what lies elsewhere: the git
  // way would commit it and a later checkout follow it.
  bool leadsOut(const std::string& path) const {
    auto real = plat::resolvePath(path);
    // The added "/" keeps a sibling apart: with root "/a/code", a link to "/a/code2/x" leads out
    // although the text begins the same. A root of "/" already ends in one.
    return !real || root.empty() || (*real != root && !base::hasPrefix(*real, root == "/" ? root : root + "/"));
  }

  void addIgnore(const std::string& dir, const std::string& rel) {
    // No readable ".gitignore" simply means no further rules.
    auto text = base::readFile(dir + "/.gitignore", 1 << 20);
    if (!text) return;
    auto more = parseBringIgnore(rel, *text);
    rules.insert(rules.end(), more.begin(), more.end());
  }

  void walk(const std::string& dir, const std::string& rel) {
    std::error_code ec;
    std::vector<std::string> names;
    // Errors end the listing quietly: a folder that can't be opened counts as empty, and one that
    // fails midway keeps the names read so far.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      names.push_back(it->path().filename().string());
    // Directory order is unspecified; sorting makes the file order, and so the point where a limit
    // stops the walk, the same on each run.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (stopped) return;
      const std::string path = dir + "/" + name, r = rel.empty() ? name : rel + "/" + name;
      // The status of the entry itself, not of what it points to: a link to a folder is never
      // walked, so links can't send the walk round in circles.
      auto st = fs::symlink_status(path, ec);
      if (ec) continue;
      if (st.type() == fs::file_type::directory) {
        // The folder's own repository is no part of its code; a ".git" spelt otherwise is
        // named, since git refuses to take it and the person may wonder where it went.
        if (name == ".git" || bringIgnored(rules, r, true)) continue;
        std::string why =
            base::lower(name) == ".git" ? "a repository folder git will not take" : judged().keptHomePlaceWhy(path);
        if (!why.empty()) {
          leave(r + "/", std::move(why));
          continue;
        }
        size_t had = rules.size();
        addIgnore(path, r);
        walk(path, r);
        rules.resize(had);  // a folder's rules count only below it
        continue;
      }
      if (st.type() == fs::file_type::symlink && !bringIgnored(rules, r, false) && leadsOut(path)) {
        leave(r, kLinkLeadsOut);
        continue;
      }
      // Links that stay inside the folder end here as well, since they are not regular files; they
      // are skipped without being named.
      if (st.type() != fs::file_type::regular || bringIgnored(rules, r, false)) continue;
      if (std::string why = judged().keptHomeWhy(path); !why.empty()) {
        leave(r, std::move(why));
        continue;
      }
      auto size = fs::file_size(path, ec);
      if (ec) continue;
      total += static_cast<int64_t>(size);
      // The size is added before the test, so a file that would pass the byte limit is not taken,
      // though the total includes it. Exactly lim.files files are allowed; the next one stops the
      // walk.
      if (static_cast<int64_t>(files.size()) >= lim.files || total > lim.bytes) {
        stopped = true;
        return;
      }
      bringFile f{r, {}, false};
      // Without lim.read the list carries paths only and the contents stay empty.
      if (lim.read) {
        auto data = base::readFile(path);
        if (!data) continue;
        f.Content = std::move(*data);
      }
      files.push_back(std::move(f));
    }
  }
};

// Takes both {"error":"text"} and {"error":{"message":"text"}}. Anything else gives an empty
// string, on which the caller falls back to the status code.
std::string errorText(const std::string& body) {
  auto j = base::jsonParse(body);
  if (!j || !j->is_object()) return {};
  auto it = j->find("error");
  if (it == j->end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto m = it->find("message");
    if (m != it->end() && m->is_string()) return m->get<std::string>();
  }
  return {};
}

}  // namespace

std::vector<bringIgnore> parseBringIgnore(const std::string& base, std::string_view text) {
  std::vector<bringIgnore> out;
  for (std::string line : gitSplit(text, '\n')) {
    if (line.ends_with('\r')) line.pop_back();
    if (gitTrim(line).empty() || line.starts_with('#')) continue;
    while (line.ends_with(' ')) line.pop_back();
    bringIgnore r;
    r.base = base;
    if (line.starts_with('!')) {
      r.neg = true;
      line.erase(0, 1);
    }
    // The trailing "/" must go before the anchor test, or "node_modules/" would count as holding a
    // slash and match only directly under its base.
    if (line.ends_with('/')) {
      r.dirOnly = true;
      line.pop_back();
    }
    if (line.starts_with("**/")) {
      line.erase(0, 3);
    } else {
      r.anchor = line.find('/') != std::string::npos;
    }
    if (line.starts_with('/')) line.erase(0, 1);
    if (line.empty()) continue;
    r.pattern = line;
    out.push_back(std::move(r));
  }
  return out;
}

// The last matching rule decides, so the loop can't return early. Only the path itself is tested,
// not its parents: a file below an ignored folder is kept out because the walk never enters that
// folder.
bool bringIgnored(const std::vector<bringIgnore>& rules, std::string_view rel, bool isDir) {
  bool ignored = false;
  for (const auto& r : rules) {
    if (r.dirOnly && !isDir) continue;
    std::string_view rest = rel;
    if (!r.base.empty()) {
      // The "/" test keeps base "src" from applying to "src2/a"; for "src/a" the rest to match is
      // "a".
      if (!rel.starts_with(r.base) || rel.size() <= r.base.size() || rel[r.base.size()] != '/') continue;
      rest = rel.substr(r.base.size() + 1);
    }
    bool hit;
    if (r.anchor) {
      hit = globMatch(r.pattern, rest);
      if (!hit && r.pattern.ends_with("/**"))
        hit = rest.starts_with(std::string_view(r.pattern).substr(0, r.pattern.size() - 2));
    } else {
      size_t slash = rest.rfind('/');
      hit = globMatch(r.pattern, slash == std::string_view::npos ? rest : rest.substr(slash + 1));
    }
    if (hit) ignored = !r.neg;
  }
  return ignored;
}

std::tuple<std::vector<bringFile>, int64_t, base::Error> readBringFolder(const std::string& folder,
                                                                         const bringLimits& lim) {
  walker w{lim, parseBringIgnore("", bringIgnoreDefaults), {}, 0, false, plat::resolvePath(folder).value_or(""), {}};
  // The walk reads the ".gitignore" of subfolders only, so the top one is added here, after the
  // defaults so that it can override them.
  w.addIgnore(folder, "");
  w.walk(folder, "");
  return {std::move(w.files), w.total, w.stopped ? errBringTooBig : base::Error()};
}

std::string bringLeftOutLines(const std::vector<keptFile>& kept, std::string_view lead) {
  std::string out;
  for (const auto& k : kept) out += std::string(lead) + k.path + " (" + k.why + ")\n";
  return out;
}

// KB are whole and rounded down, MB have one decimal: 1536 gives "1 KB", 1572864 gives "1.5 MB".
std::string bringSize(int64_t n) {
  if (n >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} bytes", n);
  return fmt::format("{} KB", n / 1024);
}

base::Result<bringResult> bringUpload(client& c, const base::Context& ctx, const std::string& folder,
                                      const std::string& target,
                                      const std::function<void(const std::string&)>& progress) {
  auto say = [&](const std::string& line) {
    if (progress) progress(line);
  };
  // This check has to precede the split, as parts[1] is used without a look at the size.
  if (!bringTargetOK(target)) return std::unexpected(base::errorf("{} is not OWNER/PROJECT", base::quote(target)));
  std::vector<std::string> parts = gitSplit(target, '/');
  const std::string project = parts[0] + "/" + parts[1];
  const std::string sub = parts.size() > 2 ? gitTrim(parts[2]) : std::string();
  auto checked = bringFolderOf(folder);
  if (!checked) return std::unexpected(checked.error());
  const std::string abs = *checked;
  if (auto e = ownPlacesIn(abs)) return std::unexpected(e);
  const std::string from = fs::path(abs).filename().string();
  say("Reading " + from + " ...");
  std::vector<keptFile> leftOut;
  bringLimits lim;
  lim.leftOut = &leftOut;
  auto [files, total, err] = readBringFolder(abs, lim);
  if (err == errBringTooBig)
    return std::unexpected(
        base::errorf("{} is over {} files or {} MB: pick the folder with just the code", abs, 5000, 48));
  if (files.empty()) return std::unexpected(base::errorf("{} has no files to save", abs));
  for (const auto& k : leftOut) say(leftOutLine(k));
  say(fmt::format("Sending {} files ({}) to {} ...", files.size(), bringSize(total), project));
  // Written by hand, each file's bytes let go once encoded: the body is the one big copy.
  std::string body;
  // Base64 turns 3 bytes into 4, and 64 per file leaves room for keys and path: 3000 bytes in 2
  // files reserve 4384. It is an estimate; a longer body still grows.
  body.reserve(static_cast<size_t>(total) * 4 / 3 + files.size() * 64 + 256);
  body += "{\"files\":[";
  for (size_t i = 0; i < files.size(); i++) {
    if (i) body += ',';
    body += "{\"path\":" + base::jsonEncode(nlohmann::json(files[i].Path)) + ",\"content\":\"";
    body += base::encodeBase64(files[i].Content);
    body += "\",\"exec\":false}";
    // Swapping with an empty string releases the memory, which clear() need not do.
    std::string().swap(files[i].Content);
  }
  body += "],\"folder\":" + base::jsonEncode(nlohmann::json(sub)) +
          ",\"from\":" + base::jsonEncode(nlohmann::json(from)) + "}";
  std::vector<bringFile>().swap(files);
  auto tok = accessToken(c, ctx, "");
  if (!tok) return std::unexpected(tok.error());
  auto send = [&](const std::string& token) -> base::Result<base::HttpReply> {
    base::HttpRequest req;
    req.method = "POST";
    req.url = c.server + "/api/git/" + project + "/bring";
    req.headers = {{"Content-Type", "application/json"},
                   {"Accept", "application/json"},
                   {"User-Agent", userAgent()},
                   {"Authorization", "Bearer " + token}};
    req.body = body;
    req.hasBody = true;
    auto r = base::httpDo(ctx, req, std::chrono::seconds(600), kReplyMax);
    if (!r) return std::unexpected(base::errorf("could not reach Vexmoor: {}", r.error().text()));
    return r;
  };
  auto reply = send(*tok);
  if (!reply) return std::unexpected(reply.error());
  // One retry only: the refused token is handed to accessToken to get another, and a second 401
  // ends as an ordinary error below. The body is copied into each request, so it is still whole
  // here.
  if (reply->status == 401) {
    auto again = accessToken(c, ctx, *tok);
    if (!again) return std::unexpected(again.error());
    reply = send(*again);
    if (!reply) return std::unexpected(reply.error());
  }
  if (reply->status >= 200 && reply->status < 300) {
    auto j = base::jsonParse(reply->body);
    if (!j || !j->is_object())
      return std::unexpected(base::errorf("the service's answer: {}", j ? "not an object" : j.error().text()));
    bringResult r;
    // A field that is absent or of another type leaves the result's default in place; only an
    // answer that is no JSON object fails.
    if (auto it = j->find("files"); it != j->end() && it->is_number_integer()) r.Files = it->get<int64_t>();
    if (auto it = j->find("path"); it != j->end() && it->is_string()) r.Path = it->get<std::string>();
    if (auto it = j->find("commit"); it != j->end() && it->is_string()) r.Commit = it->get<std::string>();
    if (auto it = j->find("same"); it != j->end() && it->is_boolean()) r.Same = it->get<bool>();
    return r;
  }
  if (reply->status == 404) return std::unexpected(base::errorf("no project {} on your Vexmoor git", project));
  std::string text = errorText(reply->body);
  if (text.empty()) return std::unexpected(base::errorf("Vexmoor answered {}", reply->status));
  return std::unexpected(base::newError(text));
}

}  // namespace vxm
