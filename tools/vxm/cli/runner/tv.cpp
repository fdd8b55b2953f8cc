// `vxm tv`: panels on a show page, posted by a person, a script or a build job.
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "core/settings.h"
#include "hosttools/contain.h"
#include "internal.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "service/service.h"

namespace vxm {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The text is put together on the first call and kept in a function-local static, so the returned
// view stays valid for the rest of the run.
std::string_view tvHelp() {
  static const std::string text = [] {
    std::string t = "Usage:\n";
    auto line = [&](const std::string& s) { t += "  " + s + "\n"; };
    line("vxm tv post [--show SLUG] --panel progress --id ID --value N [--of M] [--label TEXT]");
    line(
        "vxm tv post [--show SLUG] --panel check --id ID [--label TEXT] --item \"pluginval ok\" --item \"auval "
        "pending\" ...");
    t += std::string(29, ' ') + "(an item's last word is its state: ok, pending or failed; pending if none)\n";
    line("vxm tv post [--show SLUG] --panel hash --id ID --label TEXT (--value DIGEST | --file FILE: its sha256)");
    line("vxm tv post [--show SLUG] --panel text --id ID --label TEXT --text LINE");
    line(
        "vxm tv post [--show SLUG] --panel image FILE --id ID [--caption TEXT]     PNG, JPEG, GIF or WebP, at most 2 "
        "MB");
    line(
        "vxm tv post [--show SLUG] --panel audio FILE --id ID [--caption TEXT]     WAV, MP3, Ogg, M4A or WebM, at "
        "most 8 MB");
    line("vxm tv ls [--show SLUG] [--json]");
    line("vxm tv clear [--show SLUG] [--id ID]");
    line(
        "vxm tv public [--show SLUG] --id ID on|off      a host shows a panel to the public page (only while live), "
        "or hides it");
    t += "\n";
    t += "SLUG is the show's page name (/tv/SLUG); VXM_TV_SHOW is the default (a runner sets it for a job submitted "
         "with --tv).\n";
    t += "Posting the same --id again updates that panel in place. Panels are private until a host shows one.\n";
    t += "Limits: 24 panels a page, 120 posts a minute a page (429 with Retry-After past that), labels 120 "
         "characters, 40 check items.\n";
    return t;
  }();
  return text;
}

// Only the last blank splits the text: "pluginval ok" gives {"pluginval", "ok"}. When the last
// word is no known state the whole text is kept, so "auval pass 2" stays complete and pending. A
// lone "ok" has no text before it and is therefore taken as the item's text, also pending.
std::pair<std::string, std::string> tvItem(std::string_view t) {
  size_t blank = t.rfind(' ');
  if (blank == std::string_view::npos || blank == 0) return {std::string(t), "pending"};
  std::string w = base::lower(t.substr(blank + 1));
  std::string before(t.substr(0, blank));
  if (w == "ok" || w == "done" || w == "pass" || w == "passed") return {before, "ok"};
  if (w == "failed" || w == "fail" || w == "error" || w == "failure") return {before, "failed"};
  if (w == "pending") return {before, "pending"};
  return {std::string(t), "pending"};
}

namespace {

using result = std::pair<int, base::Error>;

// Options that take the next word as their value. `--item` is not listed because it may repeat and
// has its own list. A new option with a value must be added here, or its value would land in
// `pos`, where the media panels look for their file name.
const char* kValueOpts[] = {"--show", "--id", "--panel", "--label", "--value", "--of", "--file", "--text", "--caption"};

}  // namespace

tvArgs tvReadArgs(const args_t& a) {
  tvArgs out;
  for (size_t i = 0; i < a.size(); i++) {
    const std::string& w = a[i];
    if (w == "--") break;
    if (w == "--item") {
      if (i + 1 < a.size()) out.items.push_back(a[++i]);
      continue;
    }
    if (std::find(std::begin(kValueOpts), std::end(kValueOpts), w) != std::end(kValueOpts)) {
      // The next word is taken as it stands, even with leading dashes: `--label --json` sets a
      // label and no flag. An option that ends the line without a value stores nothing.
      if (i + 1 < a.size()) {
        out.values.emplace(w, a[i + 1]);
        i++;
      }
      continue;
    }
    // Unknown options are collected here without complaint; tvCmd looks in `flags` for nothing but
    // `--json`.
    if (base::hasPrefix(w, "--")) out.flags.push_back(w);
    else out.pos.push_back(w);
  }
  return out;
}

namespace {

// Rewords server refusals for the terminal. Text that came from the server goes through termClean
// before it is shown, while an error that is no apiError, such as a failed connection, is returned
// unchanged.
base::Error tvErr(base::Error e) {
  const apiError* api = base::as<apiError>(e);
  if (api && api->Status == 404)
    return base::newError("no such show, or you are not in its group chat (the page name is the one in /tv/NAME)");
  if (api && api->Status == 429) return base::errorf("too many: {}", termClean(api->text()));
  if (api) return base::newError(termClean(api->text()));
  return e;
}

// Accepts the text only if strtod uses all of it and the result is finite: "12x", "nan" and an
// overflowing "1e400" are refused. `out` may already be overwritten when this returns false, so
// callers must not use it then.
bool readNumber(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end && !*end && std::isfinite(out);
}

// Whether the file lies in one of this program's own places (the config folder, the keys):
// a job or a script must not send those out to a page.
bool productFile(client& c, const std::string& path) {
  std::error_code ec;
  // Links and ".." are resolved first, so a link elsewhere that points into the config folder is
  // still recognised. The weak form also accepts a path whose last parts do not exist.
  fs::path real = fs::weakly_canonical(fs::absolute(path, ec), ec);
  std::string r = real.string();
  for (const auto& p : rcProductPlaces(configDirOf(c.settings))) {
    std::string pr = fs::weakly_canonical(p, ec).string();
    // Each place is compared both as given and resolved, since it may itself be reached through a
    // link. The added slash keeps the match to whole folder names: /a/keys covers /a/keys/x but
    // not /a/keys2.
    for (const auto& d : {p, pr})
      if (!d.empty() && (r == d || base::hasPrefix(r, d + "/"))) return true;
  }
  return false;
}

// Both users of local files, the hash panel and the media panels, read through here, so the check
// on the program's own places comes before any byte is read. The limit passed is 64 MiB for either
// use; the smaller media sizes named in the help are not checked here.
base::Result<std::string> readSendable(client& c, const std::string& path) {
  if (productFile(c, path))
    return std::unexpected(base::errorf("{}: a file of vxm's own settings and keys is not sent", path));
  return base::readRegularFile(path, 64u << 20);
}

// Sends the file as a raw body instead of JSON, which is why it builds its own request and does
// not use socialCLI. `path` must arrive with its query already escaped. The exit code tells the
// failures apart: 3 for no access token, 8 when the request itself fails, 1 when the server
// answers outside 200 to 299.
result tvPostMedia(client& c, const base::Context& ctx, const std::string& path, const std::string& bytes) {
  auto tok = accessToken(c, ctx, "");
  if (!tok) return {3, tok.error()};
  base::HttpRequest rq;
  rq.method = "POST";
  rq.url = c.server + path;
  rq.headers = {
      {"Content-Type", "application/octet-stream"}, {"Authorization", "Bearer " + *tok}, {"User-Agent", userAgent()}};
  rq.body = bytes;
  rq.hasBody = true;
  auto r = base::httpDo(ctx, rq, std::chrono::seconds(c.http ? c.http->timeout : 30s), 4096);
  if (!r) return {8, r.error()};
  if (r->status >= 200 && r->status < 300) return {0, {}};
  return {1, tvErr(apiErrorOf(*r))};
}

std::string pad(const std::string& s, size_t n) { return s.size() >= n ? s : s + std::string(n - s.size(), ' '); }

}  // namespace

// Finds the verb, the show and the token, then runs one branch per verb. Exit code 2 means wrong
// usage and is returned before the panel request is made; 1 means a refused request or an
// unreadable file. Media posts also pass on the codes of tvPostMedia.
std::pair<int, base::Error> tvCmd(client& c, const base::Context& ctx, const args_t& given) {
  args_t args = given;
  std::string verb = "ls";
  // A first word with a dash is an option, not a verb, so `vxm tv --json` still lists the panels.
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    verb = args[0];
    args.erase(args.begin());
  }
  bool help = verb == "help" || (!given.empty() && given[0] == "-h");
  // This scan runs before the options are paired with their values, so `--help` counts even where
  // it would have been a value. After a bare `--` it is ignored.
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--help") help = true;
  }
  if (help) return {0, put(c, std::string(tvHelp()))};
  tvArgs a = tvReadArgs(args);
  std::string slug = a.has("--show") ? a.get("--show") : plat::getEnv("VXM_TV_SHOW");
  if (slug.empty()) return {2, base::newError("which show? --show SLUG (the page name in /tv/SLUG)")};
  // Inside a job its token stands in, but only if no fixed token is set already. This has to
  // happen before the first request, as both socialCLI and tvPostMedia work from this client.
  if (std::string jt = plat::getEnv("VXM_JOB_TOKEN"); !jt.empty() && c.fixedToken.empty()) {
    c.fixedToken = jt;
    c.fixedFrom = "VXM_JOB_TOKEN";
  }
  std::string panels = "/api/tv/" + base::pathSegmentEscape(slug) + "/panels";
  socialCLI s{c};
  if (verb == "ls" || verb == "list") {
    json v;
    if (base::Error e = s.call(ctx, "GET", panels, nullptr, &v)) return {1, tvErr(e)};
    // The conditional yields a temporary copy, which the const reference keeps alive to the end of
    // the block. An answer without a "panels" array counts as an empty list.
    const json& list = v.is_object() && v.contains("panels") && v["panels"].is_array() ? v["panels"] : json::array();
    if (std::find(a.flags.begin(), a.flags.end(), "--json") != a.flags.end())
      return {0, printJSON(*c.stdout_, json{{"panels", list}})};
    std::string out;
    for (const auto& p : list) {
      std::string kind = naturalOf(p, "kind");
      std::string summary;
      if (kind == "progress") {
        summary = naturalOf(p, "value") + " of " + naturalOf(p, "of");
      } else if (kind == "check") {
        if (p.contains("items") && p["items"].is_array())
          for (const auto& it : p["items"])
            summary += (summary.empty() ? "" : "; ") + naturalOf(it, "text") + " " + naturalOf(it, "state");
      } else if (p.is_object() && p.contains("media") && !p["media"].is_null()) {
        summary = naturalOf(p["media"], "mime");
      } else {
        summary = naturalOf(p, "body");
      }
      // The is_object test comes first because json's value() throws on anything that is not an
      // object.
      bool pub = p.is_object() && p.value("public", false) == true;
      out += pad(naturalOf(p, "id"), 16) + " " + pad(kind, 8) + " " + pad(pub ? "public" : "private", 7) + " " +
             naturalOf(p, "label") + ": " + summary + "\n";
    }
    if (list.empty()) out = "No panels.\n";
    return {0, put(c, termClean(out))};
  }
  if (verb == "clear") {
    json v;
    // Without an id the DELETE goes to the whole collection and clears the page.
    std::string path = a.get("--id").empty() ? panels : panels + "/" + base::pathSegmentEscape(a.get("--id"));
    if (base::Error e = s.call(ctx, "DELETE", path, nullptr, &v)) return {1, tvErr(e)};
    int64_t n = 0;
    // The key is matched without regard to case; if no integer is found under it, the count
    // printed is 0.
    if (v.is_object())
      for (auto it = v.begin(); it != v.end(); ++it)
        if (base::lower(it.key()) == "removed" && it->is_number_integer()) n = it->get<int64_t>();
    return {0, put(c, fmt::format("removed {} panels\n", n))};
  }
  if (verb == "public") {
    std::string id = a.get("--id");
    std::string word = a.pos.empty() ? "" : a.pos[0];
    // The verb has been taken off `args`, so the first positional word is the switch. Only
    // lower-case "on" and "off" are accepted.
    if (id.empty() || (word != "on" && word != "off")) return {2, base::newError("vxm tv public --id ID on|off")};
    json body = {{"public", word == "on"}};
    if (base::Error e = s.call(ctx, "POST", panels + "/" + base::pathSegmentEscape(id) + "/public", &body, nullptr))
      return {1, tvErr(e)};
    return {0, put(c, termClean(fmt::format("panel {}: {}\n", id, word == "on" ? "public while live" : "private")))};
  }
  if (verb == "post") {
    std::string kind = a.get("--panel"), id = a.get("--id");
    if (id.empty()) return {2, base::newError("--id ID names the panel (posting the same id again updates it)")};
    ojson panel;
    panel["id"] = id;
    panel["kind"] = kind;
    panel["label"] = a.get("--label");
    if (kind == "progress") {
      double v = 0, of = 0;
      if (!readNumber(a.get("--value"), v)) return {2, base::newError("--value N")};
      // `--of` may be left out, and then no "of" field is sent; if given, it must be a number.
      if (a.has("--of") && !readNumber(a.get("--of"), of)) return {2, base::newError("--of M")};
      panel["value"] = v;
      if (a.has("--of")) panel["of"] = of;
    } else if (kind == "check") {
      if (a.items.empty()) return {2, base::newError("a check panel needs --item \"TEXT ok|pending|failed\"")};
      ojson items = ojson::array();
      for (const auto& t : a.items) {
        auto [text, state] = tvItem(t);
        ojson item;
        item["text"] = text;
        item["state"] = state;
        items.push_back(item);
      }
      panel["items"] = items;
    } else if (kind == "hash") {
      std::string digest = a.get("--value");
      // A file takes precedence over `--value`: its digest replaces the typed one. The file's
      // content stays local, and only "sha256:" plus the hex digest is sent. A typed digest goes
      // out as it is, with no check of its form.
      if (a.has("--file")) {
        auto data = readSendable(c, a.get("--file"));
        if (!data) return {1, data.error()};
        digest = "sha256:" + base::sha256Hex(*data);
        // Without a label the path is shown as the user typed it.
        if (!a.has("--label")) panel["label"] = a.get("--file");
      }
      if (digest.empty()) return {2, base::newError("--value DIGEST or --file FILE")};
      panel["body"] = digest;
    } else if (kind == "text") {
      panel["body"] = a.get("--text");
    } else if (kind == "image" || kind == "audio") {
      if (a.pos.empty()) return {2, base::errorf("vxm tv post --panel {} FILE --id ID", kind)};
      auto data = readSendable(c, a.pos[0]);
      if (!data) return {1, data.error()};
      // Media panels leave through tvPostMedia and never send `panel`, so the label set above
      // would be lost; it serves as the caption when none is given.
      std::string caption = a.has("--caption") ? a.get("--caption") : a.get("--label");
      std::string path = panels + "/" + base::pathSegmentEscape(id) + "/media?caption=" + base::formEscape(caption) +
                         "&kind=" + base::formEscape(kind);
      return tvPostMedia(c, ctx, path, *data);
    } else {
      return {2, base::newError("--panel progress, check, hash, text, image or audio")};
    }
    // s.call takes a json body, and ojson is a different type, so the panel is converted through
    // its text.
    json body = json::parse(panel.dump());
    if (base::Error e = s.call(ctx, "POST", panels, &body, nullptr)) return {1, tvErr(e)};
    return {0, {}};
  }
  (void)c.stderr_->write(tvHelp());
  return {2, base::errorf("unknown: vxm tv {}", verb)};
}

}  // namespace vxm
