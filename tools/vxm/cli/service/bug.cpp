// `vxm bug`: files a report into the service's report list, once per draft id, with every
// text scrubbed of tokens and keys before it leaves the computer.
#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/ctxio.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "bug.h"
#include "core/account.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/loginstore.h"
#include "core/service.h"
#include "core/version.h"
#include "plat/fs.h"
#include "service/service.h"

namespace vxm {

const std::string_view kBugHelp =
    "vxm bug [--kind bug|feature] TITLE... [--body TEXT | --body-file FILE | --body -] [--screenshot FILE]\n"
    "        [--draft ID] [--session SID] [--json]\n"
    "  File a bug report (default) or a feature request into Vexmoor's report list, as the app's bug button does, "
    "under "
    "the\n"
    "  account this vxm runs as (it says which; --account EMAIL picks another). Prints \"Sent as br_...\".\n"
    "  --body       the details (--body - reads them from stdin; --body-file FILE from a file)\n"
    "  --screenshot a PNG or JPEG of what you saw (at most 3 MB)\n"
    "  --draft ID   6-64 letters, digits, - or _: the same ID files once; a rerun prints the same br_ id. Default: "
    "made "
    "from\n"
    "               the kind, title and body, so the same command twice files once\n"
    "  --session    the chat or session it happened in (its id), when there is one\n"
    "  --json       {\"v\":1,\"id\",\"url\",\"again\",\"draft\",\"account\"} on stdout\n"
    "  Exit: 0 sent (or already sent), 1 usage, 3 not signed in, 4 the site refused (its words on stderr).\n";

namespace {

using result = std::pair<int, base::Error>;

constexpr size_t kShotLimit = 3u << 20;
constexpr size_t kStdinLimit = 1u << 20;
constexpr std::array<std::string_view, 7> kBugValueOpts = {"--kind",       "--title", "--body",   "--body-file",
                                                           "--screenshot", "--draft", "--session"};

bool isValueOpt(std::string_view a) {
  return std::find(kBugValueOpts.begin(), kBugValueOpts.end(), a) != kBugValueOpts.end();
}

result withHelp(client& c, int code, std::string msg) {
  (void)put(*c.stderr_, kBugHelp);
  return {code, base::newError(std::move(msg))};
}

base::Result<std::string> readAllStdin(client& c, const base::Context& ctx) {
  std::string out;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto r = base::readWith(ctx, *c.stdin_, buf);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    if (out.size() < kStdinLimit) out.append(buf.data(), std::min(*r, kStdinLimit - out.size()));
  }
  return out;
}

base::Result<std::string> bugShot(const std::string& path) {
  // The read stops past the limit: a larger file is refused without reading it all.
  auto data = base::readFile(path, kShotLimit);
  if (!data) {
    if (base::as<base::PathError>(data.error())) return std::unexpected(data.error());
    return std::unexpected(base::errorf("{} is over 3 MB; crop or shrink it", path));
  }
  std::string type = sniffImage(std::string_view(*data).substr(0, 512));
  if (type != "image/png" && type != "image/jpeg")
    return std::unexpected(base::errorf("{} is {}, not a PNG or JPEG", path, type));
  return "data:" + type + ";base64," + base::encodeBase64(*data);
}

bool notSignedIn(const base::Error& e) {
  if (base::is(e, errNotSignedIn)) return true;
  const codedError* ce = base::as<codedError>(e);
  return ce && ce->slug == "not_signed_in";
}

}  // namespace

std::string sniffImage(std::string_view h) {
  auto starts = [&](std::string_view p) { return h.substr(0, p.size()) == p; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (h.size() >= 14 && starts("RIFF") && h.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("BM")) return "image/bmp";
  if (starts(std::string_view("\0\0\1\0", 4)) || starts(std::string_view("\0\0\2\0", 4))) return "image/x-icon";
  for (unsigned char ch : h)
    if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f' && ch != 0x1b)
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

std::string bugDraftDefault(const std::string& kind, const std::string& title, const std::string& details) {
  std::string in = kind;
  in += '\0';
  in += base::trimSpace(title);
  in += '\0';
  in += base::trimSpace(details);
  return "vb_" + base::encodeHex(base::sha256(in).substr(0, 10));
}

ojson bugSystem(bool filedBy) {
  ojson s;
  s["os"] = std::string(base::httpOSName());
  s["arch"] = std::string(base::httpArchName());
  s["cpu"] = "";
  s["gpu"] = "";
  s["mem_gb"] = 0;
  s["client"] = std::string("vxm ") + buildID;
  if (!filedBy) return s;
  s["filed_by"] = "vxm bug";
  if (!plat::getEnv("CLAUDECODE").empty()) s["agent"] = "claude-code";
  else if (!plat::getEnv("CODEX_SANDBOX").empty() || !plat::getEnv("CODEX_HOME").empty()) s["agent"] = "codex";
  else if (!plat::getEnv("VEXMOOR_SESSION").empty()) s["agent"] = "vexmoor";
  return s;
}

std::vector<std::string> knownTokens(client& c, bool withFixed) {
  std::vector<std::string> out;
  if (c.store) {
    if (auto cr = c.store->load(c.server)) {
      out.push_back(cr->AccessToken);
      out.push_back(cr->RefreshToken);
    }
  }
  if (withFixed && !c.fixedToken.empty()) out.push_back(c.fixedToken);
  return out;
}

std::pair<int, base::Error> bugCmd(client& c, const base::Context& ctx, const args_t& args) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help"))
    return {0, put(*c.stdout_, kBugHelp)};
  bool asJSON = false;
  for (const auto& a : args) {
    if (a == "--") break;
    if (a.size() < 2 || !base::hasPrefix(a, "--")) continue;
    std::string name = a.substr(0, a.find('='));
    if (a == "--json") asJSON = true;
    else if (name != "--json" && !isValueOpt(name)) return withHelp(c, 1, "unknown option " + a);
  }
  // Options are read before "--" only: words after it are neither options nor title.
  args_t head;
  for (const auto& a : args) {
    if (a == "--") break;
    head.push_back(a);
  }
  std::string kind = flagValue(head, "--kind", "bug");
  if (kind != "bug" && kind != "feature") return {1, base::newError("--kind is bug or feature")};
  std::string title(base::trimSpace(flagValue(head, "--title", "")));
  if (title.empty()) {
    args_t words;
    for (size_t i = 0; i < head.size(); i++) {
      const std::string& a = head[i];
      if (isValueOpt(a)) {
        i++;
        continue;
      }
      if (base::hasPrefix(a, "--")) continue;
      words.push_back(a);
    }
    title = std::string(base::trimSpace(joinWords(words)));
  }
  if (title.empty()) return withHelp(c, 1, "a report needs a title (one line: what is wrong, or what you want)");
  if (title.find_first_of("\r\n") != std::string::npos)
    return {1, base::newError("the title is one line; put the rest in --body")};
  std::string details = flagValue(head, "--body", "");
  if (details == "-") {
    auto in = readAllStdin(c, ctx);
    if (!in) return {1, in.error()};
    details = std::move(*in);
  }
  if (std::string file = flagValue(head, "--body-file", ""); !file.empty()) {
    auto text = base::readFile(file, 64u << 20);
    if (!text) return {1, text.error()};
    details = std::move(*text);
  }
  details = std::string(base::trimSpace(details));
  std::string draft(base::trimSpace(flagValue(head, "--draft", "")));
  if (draft.empty()) draft = bugDraftDefault(kind, title, details);
  std::string shot;
  if (std::string path = flagValue(head, "--screenshot", ""); !path.empty()) {
    auto s = bugShot(path);
    if (!s) return {1, s.error()};
    shot = std::move(*s);
  }

  std::string message = details.empty() ? title : title + "\n\n" + details;
  json report;
  report["v"] = 1;
  report["kind"] = kind;
  report["message"] = message;
  report["screen"] = message;
  report["draft"] = draft;
  report["box"] = "local";
  report["build"] = fmt::format("vxm {} ({}/{})", buildID, base::httpOSName(), base::httpArchName());
  report["session"] = flagValue(head, "--session", "");
  report["system"] = json::parse(base::jsonEncode(bugSystem(true)));
  scrub(report, knownTokens(c, true));
  // The screenshot's base64 is never scrubbed: a match inside it would break the image.
  if (!shot.empty()) report["screenshot"] = shot;

  std::string account = accountLine(c, ctx);
  if (!asJSON) (void)put(*c.stderr_, "vxm bug: " + account + "\n");
  json reply;
  socialCLI s{c};
  if (base::Error e = s.call(ctx, "POST", "/api/bug-reports", &report, &reply)) {
    const apiError* api = base::as<apiError>(e);
    if (api && api->Status != 401) return {4, base::newError(api->text())};
    if (api || notSignedIn(e)) return {3, base::newError(fmt::format("{} (vxm login, or --account EMAIL)", e.text()))};
    return {3, e};
  }
  shape sh{"the report's reply"};
  sh.object(reply);
  std::string id = sh.str(reply, "id"), url = sh.str(reply, "url");
  bool again = sh.flag(reply, "again");
  if (sh.err) return {4, sh.err};
  if (id.empty()) return {4, base::newError("the site gave no report id")};
  if (asJSON) {
    std::string acct = accountOnly(account);
    ojson out;
    out["v"] = 1;
    out["id"] = id;
    out["url"] = url;
    out["again"] = again;
    out["draft"] = draft;
    out["kind"] = kind;
    out["account"] = acct;
    if (base::Error e = writeJSON(*c.stdout_, out)) return {1, e};
    return {0, {}};
  }
  std::string out = again ? fmt::format("Already sent as {} (draft {}); nothing new filed.\n", safe(id), safe(draft))
                          : fmt::format("Sent as {}.\n", safe(id));
  if (!url.empty()) out += safe(url) + "\n";
  return {0, put(*c.stdout_, out)};
}

}  // namespace vxm
