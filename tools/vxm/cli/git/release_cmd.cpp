// `vxm release`: a project's releases on the service's git, named after git tags, with their
// files. It runs under the person's login or, for build machines, under a releases-only project
// token, and ends with exit codes of its own for what a script must tell apart.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "git/git.h"
#include "git/project.h"
#include "git/release.h"

namespace vxm {

extern constexpr std::string_view kReleaseHelp =
    "Usage:\n"
    "  vxm release ls [-R OWNER/PROJECT] [--json]          the project's releases, its usage and quota\n"
    "  vxm release view TAG [--json]                       one release: its files, sizes and sha256\n"
    "  vxm release create TAG [--title T] [--notes-file F] [--draft] [--json]\n"
    "                                                      the tag must be pushed first (git push vxm:NAME TAG), "
    "except a draft\n"
    "  vxm release upload TAG FILE... [--json]             parts of 8 MiB; a dropped link, or running it again, "
    "carries on\n"
    "                                                      where the server is (--resume is the default; --restart "
    "drops it)\n"
    "  vxm release publish TAG                             a draft becomes public (its tag must be pushed by then)\n"
    "  vxm release download TAG [PATTERN] [-o DIR]         files matching PATTERN (a shell pattern), checked "
    "against sha256\n"
    "  vxm release rm TAG                                  delete a release and its files (the project's owner)\n"
    "  vxm release rm-file TAG NAME                        delete one file\n"
    "\n"
    "OWNER/PROJECT comes from -R, then VXM_PROJECT, then this directory's git remote on Vexmoor. For CI, "
    "VXM_GIT_TOKEN_FILE\n"
    "names a file holding a \"Releases only\" token (made on /git/tokens).\n"
    "Exit codes: 3 sign in, 4 not found, 5 not allowed, 6 over quota or the server is short of space, 7 checksum "
    "mismatch.\n";

namespace {

// Shell patterns over a whole name: "*" and "?" never match "/", "[...]" classes (with "!" or
// "^" to negate, and ranges), "\\" escapes. Matched with one backtracking point (the last "*"),
// so no pattern costs more than the product of the two lengths.
struct globStep {
  size_t next = 0;  ///< where the pattern goes on after this step
  bool ok = false;  ///< the step matches the character
};

// The step at p[i] (not a "*") against ch; `next` is 0 for a malformed step.
globStep globOne(std::string_view p, size_t i, char ch) {
  globStep r;
  char c = p[i];
  if (c == '?') return {i + 1, ch != '/'};
  if (c == '\\') {
    if (i + 1 >= p.size()) return r;
    return {i + 2, p[i + 1] == ch};
  }
  if (c != '[') return {i + 1, c == ch};
  size_t k = i + 1;
  bool neg = false, hit = false, first = true;
  if (k < p.size() && (p[k] == '!' || p[k] == '^')) {
    neg = true;
    k++;
  }
  for (;;) {
    if (k >= p.size()) return r;
    if (p[k] == ']' && !first) break;
    first = false;
    char lo = p[k];
    if (lo == '\\') {
      if (++k >= p.size()) return r;
      lo = p[k];
    }
    k++;
    char hi = lo;
    if (k + 1 < p.size() && p[k] == '-' && p[k + 1] != ']') {
      k++;
      hi = p[k];
      if (hi == '\\') {
        if (++k >= p.size()) return r;
        hi = p[k];
      }
      k++;
    }
    if (lo <= ch && ch <= hi) hit = true;
  }
  return {k + 1, hit != neg && ch != '/'};
}

bool globWellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '*') {
      i++;
      continue;
    }
    globStep st = globOne(p, i, 'a');
    if (st.next == 0) return false;
    i = st.next;
  }
  return true;
}

// The refusal of the service in the release command's own words and exit codes.
base::Error relExit(client& c, const base::Error& err) {
  const apiError* api = base::as<apiError>(err);
  if (!api) return err;
  std::string msg = !api->Message.empty() ? api->Message
                    : !api->Code.empty()  ? api->Code
                                          : fmt::format("server answered {}", api->Status);
  int code = 1;
  switch (api->Status) {
    case 401:
      code = 3;
      msg = "sign in first: vxm login (or VXM_GIT_TOKEN_FILE)";
      break;
    case 404:
      code = 4;
      if (api->Message.empty() || api->Message == "not found")
        msg = "no such project or release (or it is private and you are not in it)";
      break;
    case 403: code = 5; break;
    case 413:
    case 507: code = 6; break;
    case 422: code = 7; break;
    default: break;
  }
  (void)c.stderr_->write("vxm release: " + msg + "\n");
  return base::makeError<exitError>(code);
}

void relPrint(client& c, const relRelease& r) {
  std::string out = fmt::format("{}  {}{}\n", r.Tag, r.Title, r.Draft ? "  (draft)" : "");
  if (!r.Commit.empty()) out += fmt::format("commit {}, by {}\n", r.Commit, r.Author);
  if (!r.Notes.empty()) {
    std::string notes = r.Notes;
    while (!notes.empty() && (notes.back() == '\n' || notes.back() == '\r')) notes.pop_back();
    out += "\n" + notes + "\n\n";
  }
  for (const relFile& f : r.Files)
    out += fmt::format("{:<48} {:>10}  {}\n  {}\n", f.Name, relBytes(f.Size), f.SHA256, f.URL);
  if (!r.Commit.empty()) out += fmt::format("Source: {}\n        {}\n", r.SourceTarGz, r.SourceZip);
  out += "Page: " + r.PageURL + "\n";
  (void)c.stdout_->write(out);
}

}  // namespace

bool relPatternMatch(std::string_view p, std::string_view s) {
  if (!globWellFormed(p)) return false;
  size_t i = 0, j = 0, starI = std::string_view::npos, starJ = 0;
  while (j < s.size()) {
    if (i < p.size() && p[i] == '*') {
      while (i < p.size() && p[i] == '*') i++;
      starI = i;
      starJ = j;
      continue;
    }
    if (i < p.size()) {
      globStep st = globOne(p, i, s[j]);
      if (st.ok) {
        i = st.next;
        j++;
        continue;
      }
    }
    // Back to the last "*", which takes one more character (never a "/").
    if (starI == std::string_view::npos || s[starJ] == '/') return false;
    starJ++;
    i = starI;
    j = starJ;
  }
  while (i < p.size() && p[i] == '*') i++;
  return i == p.size();
}

base::Error releaseCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  if (base::Error e = useProjectTokenFile(c)) return e;
  if (args.empty()) {
    (void)c.stdout_->write(kReleaseHelp);
    return base::makeError<exitError>(2);
  }
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") return c.stdout_->write(kReleaseHelp);
  const std::string sub = args[0];
  auto pick = issueProject(c, ctx, std::vector<std::string>(args.begin() + 1, args.end()));
  if (!pick) return pick.error();
  const std::string& project = pick->project;
  const std::vector<std::string>& words = pick->words;
  const size_t slash = project.find('/');
  const std::string basePath = "/api/releases/" + base::pathSegmentEscape(project.substr(0, slash)) + "/" +
                               base::pathSegmentEscape(project.substr(slash + 1));

  std::vector<std::string> plain;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w == "--title" || w == "--notes-file" || w == "--notes" || w == "-o") {
      i++;
      continue;
    }
    if (!base::hasPrefix(w, "--")) plain.push_back(w);
  }
  const bool json = wordsSwitch(words, "--json"), draft = wordsSwitch(words, "--draft"),
             restart = wordsSwitch(words, "--restart");
  auto value = [&](std::string_view opt) { return wordsValue(words, opt).value_or(""); };
  const std::string tag = plain.empty() ? "" : plain[0];
  const std::string relPath = basePath + "/" + base::pathSegmentEscape(tag);
  auto needTag = [&]() -> base::Error {
    if (tag.empty()) return base::errorf("vxm release {} TAG", sub);
    return {};
  };
  socialCLI sc{c};

  if (sub == "ls" || sub == "list") {
    nlohmann::json answer;
    if (base::Error e = sc.call(ctx, "GET", basePath, nullptr, &answer)) return relExit(c, e);
    if (json) return printJSON(*c.stdout_, answer);
    std::string out;
    size_t n = 0;
    if (answer.is_object() && answer.contains("releases") && answer["releases"].is_array())
      for (const auto& v : answer["releases"]) {
        relRelease r = relReleaseOf(v);
        int64_t files = 0, bytes = 0;
        for (const relFile& f : r.Files)
          if (f.Kind != "source") {
            files++;
            bytes += f.Size;
          }
        out += fmt::format("{:<20} {:<40} {} files, {}{}\n", r.Tag, r.Title, files, relBytes(bytes),
                           r.Draft ? "  draft" : "");
        n++;
      }
    if (n == 0) out += "No releases yet: vxm release create TAG\n";
    auto num = [&](const char* k) -> int64_t {
      return answer.is_object() && answer.contains(k) && answer[k].is_number_integer() ? answer[k].get<int64_t>() : 0;
    };
    out += fmt::format("Using {} of {}.\n", relBytes(num("used")), relBytes(num("quota")));
    return c.stdout_->write(out);
  }

  if (sub == "view" || sub == "show") {
    if (base::Error e = needTag()) return e;
    nlohmann::json answer;
    if (base::Error e = sc.call(ctx, "GET", relPath, nullptr, &answer)) return relExit(c, e);
    if (json) return printJSON(*c.stdout_, answer);
    relPrint(c, relReleaseOf(answer));
    return {};
  }

  if (sub == "create" || sub == "new") {
    if (tag.empty()) return base::newError("vxm release create TAG [--title T] [--notes-file F] [--draft]");
    nlohmann::json body = {{"tag", tag}, {"draft", draft}};
    if (std::string t = value("--title"); !t.empty()) body["title"] = t;
    if (std::string file = value("--notes-file"); !file.empty()) {
      auto text = base::readFile(file);
      if (!text) return base::errorf("{}: {}", file, text.error());
      body["notes"] = *text;
    } else if (std::string notes = value("--notes"); !notes.empty()) {
      body["notes"] = notes;
    }
    nlohmann::json answer;
    if (base::Error e = sc.call(ctx, "POST", basePath, &body, &answer)) return relExit(c, e);
    if (json) return printJSON(*c.stdout_, answer);
    return c.stdout_->write(fmt::format("Made {}: {}\n", tag, relReleaseOf(answer).PageURL));
  }

  if (sub == "upload") {
    if (plain.size() < 2) return base::newError("vxm release upload TAG FILE...");
    nlohmann::json done = nlohmann::json::array();
    for (size_t i = 1; i < plain.size(); i++) {
      auto f = relUploadFile(c, ctx, relPath, plain[i], restart);
      if (!f) return relExit(c, f.error());
      done.push_back(relFileJSON(*f));
      if (!json)
        (void)c.stdout_->write(fmt::format("{}  {}  sha256 {}\n  {}\n", f->Name, relBytes(f->Size), f->SHA256, f->URL));
    }
    if (json) return printJSON(*c.stdout_, done);
    return {};
  }

  if (sub == "publish") {
    if (base::Error e = needTag()) return e;
    const nlohmann::json body = {{"draft", false}};
    nlohmann::json answer;
    if (base::Error e = sc.call(ctx, "POST", relPath + "/edit", &body, &answer)) return relExit(c, e);
    return c.stdout_->write(fmt::format("Published {}: {}\n", tag, relReleaseOf(answer).PageURL));
  }

  if (sub == "download" || sub == "get") {
    if (base::Error e = needTag()) return e;
    const std::string pattern = plain.size() > 1 ? plain[1] : "*";
    std::string dir = value("-o");
    if (dir.empty()) dir = ".";
    nlohmann::json answer;
    if (base::Error e = sc.call(ctx, "GET", relPath, nullptr, &answer)) return relExit(c, e);
    relRelease r = relReleaseOf(answer);
    std::vector<relFile> picked;
    for (const relFile& f : r.Files)
      if (relPatternMatch(pattern, f.Name)) picked.push_back(f);
    if (picked.empty()) {
      (void)c.stderr_->write(fmt::format("vxm release: no file of {} matches {}\n", tag, base::quote(pattern)));
      return base::makeError<exitError>(4);
    }
    // A name that would climb out of the folder or into another is refused before any file is
    // written, so nothing ever lands outside it.
    for (const relFile& f : picked)
      if (!relPlainName(f.Name))
        return base::errorf("the release file name {} is not a plain file name; nothing was downloaded",
                            base::quote(f.Name));
    for (const relFile& f : picked) {
      const std::string target = (dir == "." ? std::string() : dir + "/") + f.Name;
      if (base::Error e = relDownload(c, ctx, target, f)) return e;
      (void)c.stdout_->write(fmt::format("{}  {}  sha256 ok\n", target, relBytes(f.Size)));
    }
    return {};
  }

  if (sub == "rm" || sub == "delete") {
    if (base::Error e = needTag()) return e;
    if (base::Error e = sc.call(ctx, "DELETE", relPath, nullptr, nullptr)) return relExit(c, e);
    return c.stdout_->write(fmt::format("Deleted release {}.\n", tag));
  }

  if (sub == "rm-file") {
    if (plain.size() != 2) return base::newError("vxm release rm-file TAG NAME");
    if (base::Error e =
            sc.call(ctx, "DELETE", relPath + "/files/" + base::pathSegmentEscape(plain[1]), nullptr, nullptr))
      return relExit(c, e);
    return c.stdout_->write(fmt::format("Deleted {} from {}.\n", plain[1], tag));
  }

  (void)c.stderr_->write(kReleaseHelp);
  return base::makeError<exitError>(2);
}

}  // namespace vxm
