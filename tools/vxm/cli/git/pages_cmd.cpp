// `vxm pages`: the person's published pages on the service. It lists them, publishes a folder,
// file or tar as a page or a dev version beside it, promotes the dev version, takes a page off
// the web, asks for pages to be deleted, lists deleted pages and brings one back.
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/http.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "git/git.h"
#include "git/project.h"
#include "hosttools/hosttools.h"
#include "hosttools/judge.h"
#include "plat/nofollow.h"

namespace vxm {

// The extern gives the constant external linkage, which constexpr at namespace scope would
// otherwise take away. The literals join into one text, so an entry split over two source lines
// has its \n only at its end.
extern constexpr std::string_view kPagesHelp =
    "vxm pages ls [--json]                  your pages\n"
    "vxm pages publish PATH NAME [--json]   publish a folder, a file or a .tar as https://YOU.pages.vexmoor.com/NAME/ "
    "(public)\n"
    "vxm pages publish PATH NAME --dev      a dev version at https://YOU.pages.vexmoor.com/NAME/dev/; the page stays "
    "as it is\n"
    "vxm pages promote NAME                 the dev version becomes the page, kept for good as release NAME/v1/, v2/, "
    "...\n"
    "vxm pages unpublish NAME               take it off the web (its versions are kept)\n"
    "vxm pages rm NAME... [--why TEXT]      ask to delete them: a card in the Vexmoor app or on vexmoor.com; your "
    "press there deletes\n"
    "vxm pages trash                        the deleted pages that can still come back (30 days)\n"
    "vxm pages restore NAME                 one of them back at its link\n";

namespace {

// A value of the service's answer in its natural form: texts as they are, numbers as plain
// whole numbers when they are whole.
std::string val(const nlohmann::json& v) {
  // dump would put quotes around a text and escape it, so strings are returned directly.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // dump writes a whole float with its fraction, 3.0; this gives 3, while 2.5 goes through dump
    // unchanged.
    if (d == static_cast<double>(static_cast<int64_t>(d))) return std::to_string(static_cast<int64_t>(d));
    return v.dump();
  }
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // A null reads as empty, the same as a missing key in member. Lists and objects fall through to
  // compact JSON.
  if (v.is_null()) return "";
  return v.dump();
}

// A value that is no object, a missing key and a null all give "", so callers can format an
// incomplete answer without checks of their own. The key must match exactly, case included.
std::string member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it == v.end() ? "" : val(*it);
}

// Returns 0 for a missing key and for anything that is not a number, even the text "3"; callers
// read 0 as "none". The is_number test must come first, because get would throw on a text.
// Fractions are cut off: 4.9 gives 4.
int64_t number(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

// A day in local time without year or padding, such as Mar 5. tm_mon counts from 0 and so indexes
// the table directly. If the time cannot be converted, the raw number is printed.
std::string monthDay(int64_t unix) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return std::to_string(unix);
  return fmt::format("{} {}", months[tm.tm_mon], tm.tm_mday);
}

// Takes the answer by value because it changes it. A list or text is replaced by an empty object
// first, since setting a key on one would throw. The "v" written here overrides one in the answer.
base::Error answerJSON(client& c, nlohmann::json answer) {
  if (!answer.is_object()) answer = nlohmann::json::object();
  answer["v"] = 1;
  return writeJSON(*c.stdout_, answer);
}

}  // namespace

// Turns a path into the set of files to publish, by one of three routes: a folder, a tar or a
// single file. One judgement serves whichever route is taken.
base::Result<pubFiles> pubCollect(client& c, const std::string& path) {
  plat::FileInfo fi;
  if (plat::SysError e = plat::statPath(path, true, fi)) return std::unexpected(base::errorf("{}: {}", path, e.text()));
  // Not set up beyond its settings; it is here for pubDir and configFolder.
  hostTools none;
  none.settings = c.settings;
  judgement judged;
  // Tested before the extension, so a folder named site.tar is still read as a folder.
  if (fi.type == plat::FileType::directory) return none.pubDir(path, judged);
  // A tar is judged member by member below, and what it keeps home is left out and named.
  const bool tar = base::hasSuffix(base::lower(path), ".tar");
  // A reason returned here ends the call before the file's content is read.
  if (std::string why = tar ? judged.keptHomePlaceWhy(path) : judged.keptHomeWhy(path); !why.empty())
    return std::unexpected(base::errorf("{} {}; it is not sent", path, why));
  auto data = hostReadFile(none.configFolder(), path);
  if (!data) return std::unexpected(data.error());
  if (tar) return pubTar(*data, judged);
  return pubSingle(path, std::move(*data));
}

// Flags are read once, before the action is known, because the error paths need json too: jsonOr
// gets it with each failed call. The local bool named json is why the library type is spelled out
// in full throughout.
base::Error pagesCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") return c.stdout_->write(kPagesHelp);
  const std::string sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  bool json = false, dev = false;
  std::vector<std::string> plain;
  for (const auto& a : rest) {
    if (a == "--") break;
    if (a == "--json") json = true;
    if (a == "--dev") dev = true;
    // Words starting with two dashes are never plain, so an unknown flag is passed over without an
    // error. A word with a single dash does count as plain.
    if (!base::hasPrefix(a, "--")) plain.push_back(a);
  }
  socialCLI sc{c};
  // For actions that take exactly one name: none or several give the usage error, and no request
  // is made.
  auto one = [&](const char* usage) -> base::Result<std::string> {
    if (plain.size() != 1) return std::unexpected(errUsage("{}", usage));
    return plain[0];
  };

  if (sub == "ls" || sub == "list") {
    nlohmann::json answer;
    if (base::Error e = sc.call(ctx, "GET", "/api/pages", nullptr, &answer)) return jsonOr(c, json, e);
    if (!answer.is_object()) answer = nlohmann::json::object();
    // Both fixes come before the --json branch, so a script and the table below each find a
    // "projects" list, if only an empty one. The object must be ensured first, as a lookup by key
    // throws on a list.
    if (!answer.contains("projects") || !answer["projects"].is_array()) answer["projects"] = nlohmann::json::array();
    if (json) return answerJSON(c, answer);
    std::string out;
    for (const auto& p : answer["projects"]) {
      // Version 0, which number also gives for a missing key, means not live or no dev version.
      const int64_t live = number(p, "live"), devV = number(p, "dev");
      std::string extras;
      if (devV > 0) extras += fmt::format("  dev v{}", devV);
      if (p.is_object() && p.contains("releases") && p["releases"].is_array() && !p["releases"].empty()) {
        const size_t n = p["releases"].size();
        extras += fmt::format("  {} release{}", n, n > 1 ? "s" : "");
      }
      // The widths pad but do not cut, so a name over 24 characters pushes its row to the right
      // instead of losing letters.
      out += fmt::format("{:<24} {:<10} {}{}\n", member(p, "name"),
                         live > 0 ? fmt::format("live v{}", live) : std::string("not live"), member(p, "url"), extras);
    }
    if (answer["projects"].empty()) out = "No pages yet. vxm pages publish FOLDER NAME puts one on the web.\n";
    return c.stdout_->write(out);
  }

  if (sub == "trash") {
    nlohmann::json answer;
    if (base::Error e = sc.call(ctx, "GET", "/api/pages-trash", nullptr, &answer)) return jsonOr(c, json, e);
    if (json) return answerJSON(c, answer);
    std::string out;
    // An answer without a "pages" list leaves out empty and so reads as no deleted pages.
    if (answer.is_object() && answer.contains("pages") && answer["pages"].is_array())
      for (const auto& p : answer["pages"])
        out += fmt::format("{:<24} can come back until {}\n", member(p, "name"), monthDay(number(p, "until")));
    if (out.empty()) out = "No deleted pages.\n";
    return c.stdout_->write(out);
  }

  if (sub == "rm" || sub == "delete") {
    // rmArgs works on the untouched words, because the loop above would have put the text after
    // --why among the names. The request only asks for the deletion; the answer's text is printed
    // for the person.
    auto [names, why] = rmArgs(rest);
    if (names.empty()) return errUsage("usage: vxm pages rm NAME... [--why TEXT]");
    const nlohmann::json body = {{"names", names}, {"why", why}, {"source", "vxm on this computer"}};
    nlohmann::json answer;
    if (base::Error e = sc.call(ctx, "POST", "/api/pages-rm", &body, &answer)) return jsonOr(c, json, e);
    if (json) return answerJSON(c, answer);
    return c.stdout_->write(member(answer, "text") + "\n");
  }

  if (sub == "promote") {
    auto name = one("usage: vxm pages promote NAME");
    if (!name) return name.error();
    const nlohmann::json body = nlohmann::json::object();
    nlohmann::json a;
    if (base::Error e = sc.call(ctx, "POST", "/api/pages/" + base::pathSegmentEscape(*name) + "/promote", &body, &a))
      return jsonOr(c, json, e);
    if (json) return answerJSON(c, a);
    // value throws on anything but an object, hence the test in front of it. When "same" is true
    // the command ends here as a success.
    if (a.is_object() && a.value("same", false))
      return c.stdout_->write(fmt::format("{} already shows its dev version (release v{}, {}); nothing changed\n",
                                          *name, member(a, "release"), member(a, "release_url")));
    std::string out = fmt::format("{}: {} shows version {} now; kept as release v{} at {}\n", *name, member(a, "url"),
                                  member(a, "live"), member(a, "release"), member(a, "release_url"));
    // The key is present only in some answers, so its presence decides whether the second line is
    // printed.
    if (a.is_object() && a.contains("kept_release"))
      out += fmt::format("the page live before (version {}) is kept as release v{} at {}\n", member(a, "was"),
                         member(a, "kept_release"), member(a, "kept_url"));
    return c.stdout_->write(out);
  }

  if (sub == "restore" || sub == "unpublish") {
    auto name = one(sub == "restore" ? "usage: vxm pages restore NAME" : "usage: vxm pages unpublish NAME");
    if (!name) return name.error();
    // Restore has the name last in its address, unpublish in the middle. Neither request has a
    // body, unlike promote, which sends an empty object.
    const std::string path = sub == "restore" ? "/api/pages-restore/" + base::pathSegmentEscape(*name)
                                              : "/api/pages/" + base::pathSegmentEscape(*name) + "/unpublish";
    nlohmann::json a;
    if (base::Error e = sc.call(ctx, "POST", path, nullptr, &a)) return jsonOr(c, json, e);
    if (json) return answerJSON(c, a);
    if (sub == "restore") {
      // A page taken off the web before it was deleted comes back off the web: its address
      // answers nothing until it is published again.
      if (a.is_object() && a.contains("live") && number(a, "live") == 0)
        return c.stdout_->write(
            fmt::format("{}: restored, but not live: it was taken off the web before it was deleted. vxm pages "
                        "publish PATH {} puts it on the web again at {}\n",
                        *name, *name, member(a, "url")));
      return c.stdout_->write(member(a, "url") + "\n");
    }
    return c.stdout_->write(*name + ": taken off the web\n");
  }

  if (sub == "publish") {
    if (plain.size() != 2) return errUsage("usage: vxm pages publish PATH NAME");
    const std::string& path = plain[0];
    const std::string& name = plain[1];
    // Checked before the thread starts and before anything is read, so a bad name costs no work.
    if (!pageNameOK(name))
      return errUsage("{} is not a page name: lower-case letters, digits and -, as the publish tool takes",
                      base::quote(name));
    // The HTTP library's thirty-odd libraries load while the folder is read, not after.
    std::jthread loading(base::httpLoad);
    auto set = pubCollect(c, path);
    if (!set) return jsonOr(c, json, errUsage("{}", set.error().text()));
    (void)c.stderr_->write(bringLeftOutLines(set->leftOut, "vxm: left out, not sent: "));
    // The query is added after the escaping, since its question mark must stay as it is.
    const std::string pagePath = base::pathSegmentEscape(name) + (dev ? "?channel=dev" : "");
    auto answer = publishPages(c, ctx, pagePath, set->files);
    if (!answer) return jsonOr(c, json, answer.error());
    // A service that ignores the channel has published to the page itself by now. The answer's
    // channel is what reveals it, so this is reported as an error with the address, before any
    // output of success.
    if (dev && member(*answer, "channel") != "dev")
      return jsonOr(c, json,
                    base::errorf("the site does not know --dev yet, so this is now the page itself at {}",
                                 member(*answer, "url")));
    if (json) {
      (*answer)["files"] = set->files.size();
      return answerJSON(c, *answer);
    }
    std::string list;
    for (const auto& [p, data] : set->files) list += (list.empty() ? "" : ", ") + p;
    (void)c.stderr_->write(fmt::format("vxm: published {} files: {}\n", set->files.size(), list));
    // Only the link goes to stdout, so a script can capture it; the file list and the hint go to
    // stderr. The write's error is held in e so that the dev hint is still printed before it is
    // returned.
    base::Error e = c.stdout_->write(member(*answer, "url") + "\n");
    if (dev)
      (void)c.stderr_->write(
          fmt::format("vxm: only the dev link shows it; {} is unchanged. vxm pages promote {} makes it the page\n",
                      member(*answer, "stable_url"), name));
    return e;
  }

  return errUsage("vxm pages: ls, publish, promote, unpublish or rm, not {} (vxm pages --help)", base::quote(sub));
}

}  // namespace vxm
