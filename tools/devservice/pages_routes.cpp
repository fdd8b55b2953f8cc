// People's pages: static sites published as one multipart upload that replaces the page, a dev
// version beside the live one, promotion with releases that stay for good, taking a page off
// the web, deleting through an approval card with 30 days in the trash, and serving them all
// at "/p/USER/NAME/".
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/form.h"
#include "base/json.h"
#include "base/text.h"
#include "routes.h"

namespace devservice {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxFiles = 1000;
// 25 * 1024 * 1024 bytes, the 25 MiB the refusal names. It bounds the sum of the file contents,
// not the size of the whole request.
constexpr size_t kMaxBytes = 26214400;
// 2592000 seconds, added to the moment settleCards notices an approval.
constexpr int64_t kTrashSeconds = 30 * 24 * 3600;

// One page with its whole history. Publishing appends to versions and nothing removes from it, so
// the numbers held by live, dev and releases stay valid. A version gets at most one release,
// because promotion looks for an existing one first.
struct Page {
  std::vector<std::map<std::string, std::string>> versions;  ///< version N at N-1
  // Version numbers counted from 1; 0 means that there is no such version yet. After a first
  // publish to dev, live is 0 and dev is 1.
  int live = 0, dev = 0;
  std::vector<int> releases;  ///< release K shows version releases[K-1]
  bool offline = false;       ///< taken off the web
  int64_t deletedUntil = 0;   ///< in the trash until then (Unix seconds); 0 while not deleted
};

// The state behind the routes below, kept in memory and shared by their handlers. `mu` guards
// every field. A deletion passes through two of them: the request is parked in pendingRm, and
// settleCards later marks the pages in byUser once the card is answered.
struct Pages {
  std::mutex mu;
  std::map<std::string, std::map<std::string, Page>> byUser;
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> pendingRm;  ///< card -> user, names
  bool ignoreChannel = false;  ///< answers as a service that predates dev versions
};

// The first and last characters must be a letter or digit: "my-site" and "a" pass, while "-site",
// "site." and "My" do not.
bool pageNameOK(std::string_view n) {
  auto alnum = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); };
  if (n.empty() || n.size() > 64 || !alnum(n.front()) || !alnum(n.back())) return false;
  return std::all_of(n.begin(), n.end(), [&](char ch) { return alnum(ch) || ch == '.' || ch == '_' || ch == '-'; });
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The URLs in answers repeat the host and port the client used; a request without the header gets
// a plain loopback address.
std::string host(const Request& req) { return req.header("Host").value_or("127.0.0.1"); }

// Ends in "/", so callers append "dev/" or "v2/" directly.
std::string pageURL(const Request& req, const std::string& user, const std::string& name) {
  return "http://" + host(req) + "/p/" + user + "/" + name + "/";
}

// A sent path as the site keeps it: relative, "/" between steps, no empty, "." or ".." step,
// no NUL or backslash. Anything else is refused rather than guessed at.
bool cleanPath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  if (p.find('\0') != std::string_view::npos || p.find('\\') != std::string_view::npos) return false;
  // Walks the steps between slashes. "a/b" checks "a" at 0 and "b" at 2, then at becomes 4 and the
  // loop ends; "a//b" stops at the empty step between the slashes.
  for (size_t at = 0; at <= p.size();) {
    size_t slash = p.find('/', at);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view step = p.substr(at, slash - at);
    if (step.empty() || step == "." || step == "..") return false;
    at = slash + 1;
  }
  return true;
}

std::string typeOf(std::string_view path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".txt", "text/plain; charset=utf-8"},
  };
  size_t dot = path.find_last_of('.');
  size_t slash = path.find_last_of('/');
  // A dot before the last slash belongs to a folder: in "v1.2/readme" the dot is at 2 and the
  // slash at 4, so the file has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  // Lowercased for the lookup, so "LOGO.PNG" is served as image/png.
  auto it = types.find(base::lower(path.substr(dot)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string userOf(const std::string& email) { return email.substr(0, email.find('@')); }

// Applies the answers given on the delete cards since the last look; the caller holds `p.mu`.
void settleCards(State& st, Pages& p) {
  // Most requests find no card waiting and skip the service document altogether.
  if (p.pendingRm.empty()) return;
  // The answers are copied out inside the callback and applied after it, so the pages change
  // outside the service document's callback.
  std::map<std::string, std::string> states;
  (void)serviceDocAdmin(st, [&](json& d) {
    for (const auto& [id, what] : p.pendingRm)
      if (d.contains("cards") && d["cards"].contains(id)) states[id] = d["cards"][id].value("state", "");
    return Response{};
  });
  for (auto it = p.pendingRm.begin(); it != p.pendingRm.end();) {
    // A card that the document does not hold yields an empty state here and is left waiting, like
    // an open one.
    const std::string state = states[it->first];
    if (state == "open" || state.empty()) {
      ++it;
      continue;
    }
    // Any other answer, such as keeping the page, just drops the request and leaves the pages as
    // they are.
    if (state == "approved" || state == "done")
      for (const auto& name : it->second.second) {
        auto& pages = p.byUser[it->second.first];
        // The name is looked up again because the card holds names, not pages. The 30 days count
        // from now, not from the moment the person answered.
        if (auto pg = pages.find(name); pg != pages.end()) pg->second.deletedUntil = unixNow() + kTrashSeconds;
      }
    // Dropping the settled entry makes an approval count once; otherwise the next look would put a
    // restored page back in the trash. erase returns the next entry, which keeps the iteration
    // valid.
    it = p.pendingRm.erase(it);
  }
}

}  // namespace

void addPagesRoutes(Router& r, State& st) {
  // Each handler holds a copy of this pointer, so the pages live as long as the routes do.
  auto all = std::make_shared<Pages>();
  auto who = [&st](const Request& req) { return userOf(bearerEmail(st, req)); };
  auto noLogin = [] { return errorReply(401, "unauthorized", "sign in first (vxm login)"); };

  // A switch for tests, without a sign-in. A body without a boolean "ignore_channel" changes
  // nothing and reads the current setting back.
  r.add("POST", "/_dev/pages", [all](Request& req) {
    auto body = base::jsonParse(req.body);
    if (!body || !body->is_object()) return errorReply(400, "bad_request", "body must be a JSON object");
    std::lock_guard lk(all->mu);
    if (auto it = body->find("ignore_channel"); it != body->end() && it->is_boolean())
      all->ignoreChannel = it->get<bool>();
    return jsonReply(200, json{{"ignore_channel", all->ignoreChannel}});
  });

  r.add("GET", "/api/pages", [all, who, noLogin, &st](Request& req) {
    const std::string user = who(req);
    if (user.empty()) return noLogin();
    std::lock_guard lk(all->mu);
    // Settled first, so that a page whose deletion was just approved is already gone from this
    // list.
    settleCards(st, *all);
    json list = json::array();
    for (const auto& [name, pg] : all->byUser[user]) {
      // Any nonzero date hides the page here, whether or not it has passed.
      if (pg.deletedUntil) continue;
      json releases = json::array();
      for (size_t k = 0; k < pg.releases.size(); k++)
        releases.push_back({{"release", k + 1},
                            {"version", pg.releases[k]},
                            {"url", pageURL(req, user, name) + "v" + std::to_string(k + 1) + "/"}});
      // A page taken off the web keeps its live version number inside but reports 0 here.
      json e = {{"name", name},
                {"url", pageURL(req, user, name)},
                {"live", pg.offline ? 0 : pg.live},
                {"releases", releases}};
      // Left out until there is a dev version, so clients can test for the key.
      if (pg.dev > 0) e["dev"] = pg.dev;
      list.push_back(e);
    }
    return jsonReply(200, json{{"projects", list}});
  });

  r.add("POST", "/api/pages/{name}", [all, who, noLogin](Request& req) {
    const std::string user = who(req);
    if (user.empty()) return noLogin();
    const std::string name = req.params["name"];
    if (!pageNameOK(name)) return errorReply(400, "bad_name", "a page name is 1-64 of a-z, 0-9, '.', '_' and '-'");
    auto parts = base::formParse(req.header("Content-Type").value_or(""), req.body, kMaxFiles + 1);
    if (!parts) return errorReply(400, "bad_request", parts.error().text());
    std::map<std::string, std::string> files;
    size_t total = 0;
    for (auto& part : *parts) {
      if (part.name != "file" || !part.isFile) continue;
      // One bad path refuses the whole upload; nothing has been stored at this point.
      if (!cleanPath(part.filename)) return errorReply(400, "bad_path", "bad file path " + base::quote(part.filename));
      // Every file part counts towards the total. When a path is sent twice, the later content is
      // the one kept.
      total += part.data.size();
      files[part.filename] = std::move(part.data);
    }
    if (files.empty()) return errorReply(400, "no_files", "a publish holds at least one file");
    if (files.size() > kMaxFiles) return errorReply(413, "too_many_files", "at most 1000 files in a publish");
    if (total > kMaxBytes) return errorReply(413, "too_large", "a publish is at most 25 MiB");
    // Taken only after parsing and checking, so a large upload does not hold up the other page
    // routes.
    std::lock_guard lk(all->mu);
    // The first publish under a name creates its page here.
    Page& pg = all->byUser[user][name];
    if (pg.deletedUntil) return errorReply(409, "in_trash", name + " is in the trash: vxm pages restore " + name);
    // The upload becomes a complete new version: a file missing from it is missing from the page,
    // while older versions stay available to releases.
    pg.versions.push_back(std::move(files));
    // The size after the append is the number: the third publish is version 3, stored at index 2.
    const int version = static_cast<int>(pg.versions.size());
    // With ignoreChannel set, a dev publish goes live and the answer carries no "channel", which
    // is how a client can tell.
    const bool dev = req.queryParam("channel").value_or("") == "dev" && !all->ignoreChannel;
    json answer = {{"version", version}, {"bytes", total}, {"username", user}};
    if (dev) {
      pg.dev = version;
      answer["url"] = pageURL(req, user, name) + "dev/";
      answer["channel"] = "dev";
      answer["stable_url"] = pageURL(req, user, name);
    } else {
      pg.live = version;
      // Publishing to the live address also brings a page back that was taken off the web.
      pg.offline = false;
      answer["url"] = pageURL(req, user, name);
    }
    return jsonReply(200, answer);
  });

  // A route on one of the caller's pages that is not in the trash, under the lock.
  auto onPage = [all, who, noLogin](
                    std::function<Response(Request&, const std::string& user, const std::string& name, Page&)> fn) {
    // fn runs with `mu` held, so it must not lock it again, and the Page reference it gets is good
    // only during the call.
    return [all, who, noLogin, fn = std::move(fn)](Request& req) {
      const std::string user = who(req);
      if (user.empty()) return noLogin();
      const std::string name = req.params["name"];
      std::lock_guard lk(all->mu);
      auto& pages = all->byUser[user];
      auto it = pages.find(name);
      if (it == pages.end() || it->second.deletedUntil) return errorReply(404, "not_found", "no such page");
      return fn(req, user, name, it->second);
    };
  };

  r.add("POST", "/api/pages/{name}/promote",
        onPage([](Request& req, const std::string& user, const std::string& name, Page& pg) {
          if (pg.dev == 0)
            return errorReply(409, "no_dev", "no dev version: vxm pages publish PATH " + name + " --dev first");
          // Finds the version's release or appends one. With releases {2, 5}, version 5 answers 2,
          // while version 7 is added and answers 3.
          auto releaseOf = [&](int version) {
            auto at = std::find(pg.releases.begin(), pg.releases.end(), version);
            if (at == pg.releases.end()) {
              pg.releases.push_back(version);
              return static_cast<int>(pg.releases.size());
            }
            return static_cast<int>(at - pg.releases.begin()) + 1;
          };
          const std::string url = pageURL(req, user, name);
          auto relURL = [&](int k) { return url + "v" + std::to_string(k) + "/"; };
          // Promoting what is already live changes no address, but it still gives that version a
          // release if it had none.
          if (pg.live == pg.dev && !pg.offline) {
            int k = releaseOf(pg.dev);
            return jsonReply(
                200, json{{"same", true}, {"release", k}, {"release_url", relURL(k)}, {"url", url}, {"live", pg.live}});
          }
          // The page that was live is kept first, so releases number in the order pages were live.
          const int was = pg.offline ? 0 : pg.live;
          // With live 1, dev 2 and no releases yet, version 1 becomes release 1 here and version 2
          // becomes release 2 below.
          const int kept = was > 0 ? releaseOf(was) : 0;
          pg.live = pg.dev;
          pg.offline = false;
          const int k = releaseOf(pg.live);
          json answer = {{"same", false}, {"release", k}, {"release_url", relURL(k)}, {"url", url}, {"live", pg.live}};
          if (was > 0) {
            answer["was"] = was;
            answer["kept_release"] = kept;
            answer["kept_url"] = relURL(kept);
          }
          return jsonReply(200, answer);
        }));

  r.add("POST", "/api/pages/{name}/unpublish",
        onPage([](Request&, const std::string&, const std::string& name, Page& pg) {
          // The live number, versions and releases stay. While the flag is set, serving answers
          // 404 for every address of the page, until a live publish or a promotion clears it.
          pg.offline = true;
          return jsonReply(200, json{{"name", name}, {"live", 0}, {"versions", pg.versions.size()}});
        }));

  r.add("POST", "/api/pages-rm", [all, who, noLogin, &st](Request& req) {
    const std::string user = who(req);
    if (user.empty()) return noLogin();
    auto body = base::jsonParse(req.body);
    if (!body || !body->is_object() || !body->contains("names") || !(*body)["names"].is_array() ||
        (*body)["names"].empty())
      return errorReply(400, "bad_request", "the body is {\"names\": [NAME...], \"why\", \"source\"}");
    std::vector<std::string> names;
    std::lock_guard lk(all->mu);
    auto& pages = all->byUser[user];
    // Every name is checked before the card is made, so one unknown or already deleted page
    // refuses the whole request and no card appears.
    for (const auto& n : (*body)["names"]) {
      if (!n.is_string()) return errorReply(400, "bad_request", "names are texts");
      auto it = pages.find(n.get<std::string>());
      if (it == pages.end() || it->second.deletedUntil)
        return errorReply(404, "not_found", "no such page: " + n.get<std::string>());
      names.push_back(n.get<std::string>());
    }
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    const std::string why = body->value("why", "");
    // Filled in by the callback below and needed after it, as the key that ties the card to
    // pendingRm. The callback runs with `mu` held, so it must not take that lock.
    std::string id;
    (void)serviceDocAdmin(st, [&](json& d) {
      id = serviceDocID(d, "ap_");
      json card = {{"id", id},
                   {"state", "open"},
                   {"head", "Delete the page" + std::string(names.size() > 1 ? "s " : " ") + list + "?"},
                   {"lines", why.empty() ? json::array() : json::array({"Why: " + why})},
                   {"choices", json::array({"Delete", "Keep"})},
                   {"result", ""},
                   {"via", body->value("source", "")},
                   {"asker", "person"},
                   {"existing", false},
                   {"card_kind", "pages-rm"}};
      // settleCards later reads the state back from this same place.
      d["cards"][id] = card;
      d["card_requests"][id] = *body;
      serviceDocSave();
      return Response{};
    });
    // The pages stay up and unchanged until a later request finds this card answered.
    all->pendingRm[id] = {user, names};
    return jsonReply(200, json{{"card", id},
                               {"text", "Asked: a card in the Vexmoor app (or on vexmoor.com) deletes " + list +
                                            " when you press Delete there; deleted pages can come back for 30 days."}});
  });

  r.add("GET", "/api/pages-trash", [all, who, noLogin, &st](Request& req) {
    const std::string user = who(req);
    if (user.empty()) return noLogin();
    std::lock_guard lk(all->mu);
    settleCards(st, *all);
    json list = json::array();
    const int64_t now = unixNow();
    // Pages whose 30 days are over are left out, as they can no longer be restored.
    for (const auto& [name, pg] : all->byUser[user])
      if (pg.deletedUntil > now) list.push_back({{"name", name}, {"until", pg.deletedUntil}});
    return jsonReply(200, json{{"pages", list}});
  });

  r.add("POST", "/api/pages-restore/{name}", [all, who, noLogin, &st](Request& req) {
    const std::string user = who(req);
    if (user.empty()) return noLogin();
    const std::string name = req.params["name"];
    std::lock_guard lk(all->mu);
    settleCards(st, *all);
    auto& pages = all->byUser[user];
    auto it = pages.find(name);
    // A page that is not deleted has the date 0, so this one comparison refuses it along with
    // those whose time has run out.
    if (it == pages.end() || it->second.deletedUntil <= unixNow())
      return errorReply(404, "not_found", "no deleted page " + name + " that can come back");
    // Clearing the date is the whole restore. A page that was off the web when it was deleted
    // comes back off the web, with live 0 in the answer.
    it->second.deletedUntil = 0;
    const Page& pg = it->second;
    return jsonReply(200, json{{"name", name}, {"url", pageURL(req, user, name)}, {"live", pg.offline ? 0 : pg.live}});
  });

  // Serves files to anyone, without a sign-in. The first step of the path picks the version, the
  // rest names the file; every miss is a 404.
  auto serve = [all, &st](Request& req) {
    std::lock_guard lk(all->mu);
    settleCards(st, *all);
    auto u = all->byUser.find(req.params["user"]);
    if (u == all->byUser.end()) return errorReply(404, "not_found", "no such page");
    auto it = u->second.find(req.params["name"]);
    if (it == u->second.end() || it->second.deletedUntil || it->second.offline)
      return errorReply(404, "not_found", "no such page");
    const Page& pg = it->second;
    // The shorter of the two routes below has no "rest", which then means the page's index.
    std::string rest = req.params.count("rest") ? req.params["rest"] : "";
    int version = pg.live;
    auto first = rest.substr(0, rest.find('/'));
    auto after = [&] { return rest.find('/') == std::string::npos ? std::string() : rest.substr(rest.find('/') + 1); };
    // "dev" and release names such as "v2" are taken as versions before any file is looked up, so
    // a live page's own folder of that name is not reached.
    if (first == "dev") {
      version = pg.dev;
      rest = after();
    } else if (first.size() > 1 && first[0] == 'v' && base::allDigits(first.substr(1)) && first.size() < 8) {
      // The length limit leaves at most six digits, which stoi can hold. With releases {1, 4},
      // "v2/css/a.css" serves "css/a.css" from version 4.
      const size_t k = static_cast<size_t>(std::stoi(first.substr(1)));
      // A release outside 1 to the number of releases becomes version 0, which the check below
      // refuses.
      version = k >= 1 && k <= pg.releases.size() ? pg.releases[k - 1] : 0;
      rest = after();
    }
    // Catches an unknown release, a "dev" without a dev version, and a page that has so far been
    // published only to dev.
    if (version <= 0) return errorReply(404, "not_found", "no such version");
    // "" becomes "index.html" and "docs/" becomes "docs/index.html". "docs" without the slash is
    // looked up as a file of that name.
    if (rest.empty() || rest.back() == '/') rest += "index.html";
    const auto& files = pg.versions[static_cast<size_t>(version - 1)];
    auto f = files.find(rest);
    if (f == files.end()) return errorReply(404, "not_found", "no such file");
    Response resp;
    resp.headers.emplace_back("Content-Type", typeOf(rest));
    // Copied while the lock is held, so the response does not depend on the page afterwards.
    resp.body = f->second;
    return resp;
  };
  r.add("GET", "/p/{user}/{name}", serve);
  r.add("GET", "/p/{user}/{name}/{rest...}", serve);
}

}  // namespace devservice
