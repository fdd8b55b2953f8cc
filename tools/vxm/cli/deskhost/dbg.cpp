// The sidebar's debug model: the host's session list joined with what the app's bridge handed
// its page, what the page sent the site and drew, and the site's reasons, with one sentence
// per session on where it ended up and why. No titles and no transcript text.
#include <algorithm>
#include <map>

#include "base/text.h"
#include "diag.h"

namespace vxm {

namespace {

using json = nlohmann::json;

// A missing key, a value that is not a string and a blank string all come back as "", so a caller
// that must tell missing from empty has to test the key itself, as the bridge loop does for
// "project".
std::string trimmed(const json& o, const char* k) {
  if (!o.is_object()) return "";
  auto it = o.find(k);
  if (it == o.end() || !it->is_string()) return "";
  return std::string(base::trimSpace(it->get<std::string>()));
}

// Counts a JSON boolean true and nothing else: the string "true" or the number 1 reads as false.
bool flagOf(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// A fraction is cut toward zero (3.9 gives 3). A missing or non-numeric value gives 0, which the
// rest of the model treats as having no tab.
int64_t numOf(const json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

deskDbgFacts factsOf(const json& o) { return {trimmed(o, "project"), trimmed(o, "dir"), trimmed(o, "series")}; }

// Null means the layer had nothing for this session; an object with an empty "project" means it
// knew the session but had no project for it. layerCell prints the two differently, so the project
// is written even when empty.
ojson factsJSON(const std::optional<deskDbgFacts>& f) {
  if (!f) return nullptr;
  ojson o;
  o["project"] = f->project;
  if (!f->dir.empty()) o["dir"] = f->dir;
  if (!f->series.empty()) o["series"] = f->series;
  return o;
}

ojson drawnJSON(const deskDbgDrawn& d) {
  ojson o;
  o["section"] = d.section;
  o["key"] = d.key;
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  opt("group", d.group);
  opt("level", d.level);
  opt("source", d.source);
  opt("status", d.status);
  opt("folded", d.folded);
  if (d.later) o["later"] = true;
  if (d.away) o["away"] = true;
  return o;
}

std::string q(const std::string& s) { return base::quote(s); }

}  // namespace

// The key every layer is joined on. With a session id the tab number plays no part: ("claude",
// "ab1", 3) gives "claude:ab1", while an empty id gives "claude:tab3". The page sends its keys
// ready made, so they match only when they have this same form.
std::string dbgKey(const std::string& provider, const std::string& sid, int64_t tab) {
  if (sid.empty()) return provider + ":tab" + std::to_string(tab);
  return provider + ":" + sid;
}

// Tied to the site's exact wording. A line that matches neither phrase is filed under siteWhy,
// which the sentence uses only for a session that is not drawn.
bool siteProjectLine(const std::string& text) {
  return text.find(": drawn, project ") != std::string::npos || text.find(": drawn, no project") != std::string::npos;
}

// Builds two separate findings: where the project was first lost between the layers, and where the
// row ended up. It also overwrites s.pageWhy for folded or tucked-away rows, so it has to run
// before the session is written out as JSON.
std::string deskDbgWhy(deskDbgSess& s, bool pageAnswered) {
  const std::string host = s.host ? s.host->project : "";
  std::string lost;
  // The hops are tested in the order the data travels, host to bridge to page, and the first
  // mismatch wins, since a later layer can only repeat what it was given. Without a host project
  // there is nothing to lose, and no branch applies.
  if (!host.empty() && s.bridgeNoProject) {
    lost = "desk-host says project " + q(host) +
           "; the app's bridge has no project field (an app from before desk_chatlist), so the page sent none";
  } else if (!host.empty() && s.bridge && s.bridge->project != host) {
    lost = "desk-host says project " + q(host) + "; the app's bridge handed the page " + q(s.bridge->project);
  } else if (!host.empty() && s.bridge && s.page && s.page->project != host) {
    // The branch before this one has ruled out a differing bridge, so one value can stand for both
    // the host and the bridge.
    lost = "desk-host and the bridge say project " + q(host) + "; the page sent the site " + q(s.page->project) +
           " (others deskRows / shell convBody)";
  } else if (!host.empty() && s.bridge && !s.page && pageAnswered) {
    // A session the page did not list counts as lost only if the page answered; otherwise its
    // absence says nothing.
    lost = "desk-host and the bridge say project " + q(host) +
           "; the page did not send this session (no session id or tab yet, or filtered)";
  }
  std::string why;
  const std::string sent = s.page ? s.page->project : "";
  if (!s.drawn) {
    if (pageAnswered && !s.siteWhy.empty()) {
      why = "not drawn: the site says ";
      for (size_t i = 0; i < s.siteWhy.size(); i++) why += (i ? "; " : "") + s.siteWhy[i];
    } else if (pageAnswered) {
      why = "not drawn: the site hid it (empty, starter rerun, duplicate, long idle) or folded it under another row";
    } else {
      why = "where it is drawn is unknown (no answer from the page)";
    }
  } else if (s.drawn->level == "project" || base::hasPrefix(s.drawn->group, "p:")) {
    // A group "p:acme/api" gives project "acme" and sub "api". With no slash, find returns npos
    // and substr(0, npos) keeps the whole name. A row at level "project" may come without the
    // prefix, and its group is then taken as it is.
    std::string g = base::hasPrefix(s.drawn->group, "p:") ? s.drawn->group.substr(2) : s.drawn->group;
    size_t slash = g.find('/');
    std::string project = g.substr(0, slash), sub = slash == std::string::npos ? "" : g.substr(slash + 1);
    why = "drawn under project " + project + " (" + s.drawn->section;
    if (!sub.empty()) why += ", its " + sub + " group";
    why += ")";
    // Compared without regard to case, so a session sent as "Acme" and drawn under "acme" is not
    // reported as moved.
    if (!sent.empty() && base::lower(sent) != base::lower(project))
      why += "; it was sent as " + q(sent) + ", so a move or the folder rule put it there";
  } else if (s.drawn->group.empty()) {
    why = "drawn in " + s.drawn->section + ", not in a project";
  } else if (host.empty() && sent.empty()) {
    why = "drawn in " + s.drawn->section + ", group " + s.drawn->group + ": no project reached the site for it";
  } else {
    why = "drawn in " + s.drawn->section + ", group " + s.drawn->group + ", not under its project " +
          q(sent.empty() ? host : sent) + " (it reached the site with it)";
  }
  if (!s.siteProject.empty()) why += "; site: " + s.siteProject;
  if (s.drawn) {
    // Folded is checked before later, so a row with both is explained by the fold.
    if (!s.drawn->folded.empty()) s.pageWhy = "folded under " + s.drawn->folded + " (shown once that opens)";
    else if (s.drawn->later) s.pageWhy = "under its group's \"N more\" line";
    if (!s.pageWhy.empty()) why += "; " + s.pageWhy;
    if (s.drawn->away) why += "; another computer's tab (opens there)";
  }
  // A loss needs a host project, so returning here never skips the git root remark below, which
  // needs an empty one.
  if (!lost.empty()) return why + ". LOST: " + lost;
  if (s.host && host.empty()) why += ". desk-host found no git root for its folder (no project)";
  return why;
}

// Layers are joined in turn: host rows, bridge, page, then relay. An empty app or page means that
// side gave no answer, which the layer lines report separately from an answer with no sessions in
// it.
ojson deskDbgBuild(const std::vector<deskDbgHostRow>& hostRows, const std::vector<deskDbgRelayRow>& relay,
                   const std::optional<json>& app, const std::optional<json>& page, const std::string& build) {
  ojson model;
  model["v"] = 1;
  model["vxm"] = build;
  model["os"] = "linux";
  ojson layers = ojson::object();
  // Map entries stay put when others are inserted, so the references from get and the pointers
  // collected for sorting remain valid. The map itself iterates by key; order remembers which
  // session was seen first.
  std::map<std::string, deskDbgSess> byKey;
  std::vector<std::string> order;
  // The provider is set when an entry is created and not changed by later layers.
  auto get = [&](const std::string& key, const std::string& provider) -> deskDbgSess& {
    auto [it, fresh] = byKey.try_emplace(key);
    if (fresh) {
      it->second.key = key;
      it->second.provider = provider;
      order.push_back(key);
    }
    return it->second;
  };

  for (const auto& r : hostRows) {
    auto& s = get(dbgKey(r.provider, r.id, r.tab), r.provider);
    s.tab = r.tab;
    s.state = r.state;
    s.where = r.where;
    s.host = deskDbgFacts{r.project, r.dir, r.series};
  }
  layers["host"] = fmt::format("ok: {} sessions", hostRows.size());

  if (!app) {
    layers["bridge"] =
        "no answer: the app is from before `vxm desk sidebar` (or it is not running); bridge and page are unknown";
  } else if (!app->contains("bridge") || (*app)["bridge"].is_null()) {
    layers["bridge"] = "ok, but the app has not handed the page a list yet";
  } else {
    const json& bridge = (*app)["bridge"];
    size_t n = 0;
    if (bridge.is_object() && bridge.contains("sessions") && bridge["sessions"].is_array()) {
      for (const auto& o : bridge["sessions"]) {
        if (!o.is_object()) continue;
        n++;
        std::string provider = trimmed(o, "provider");
        auto& s = get(dbgKey(provider, trimmed(o, "id"), numOf(o, "tab")), provider);
        s.bridge = factsOf(o);
        // factsOf turns a missing project into "", so the difference between no field and an empty
        // one is recorded here for deskDbgWhy.
        s.bridgeNoProject = !o.contains("project");
      }
    }
    layers["bridge"] = fmt::format("ok: {} sessions handed to the page", n);
  }

  ojson sidebar = ojson::array();
  if (page) {
    // A page answer of some other shape becomes an empty object: it still counts as answered, with
    // 0 rows sent and 0 drawn.
    json p = page->contains("page") && (*page)["page"].is_object() ? (*page)["page"] : json::object();
    ojson facts = ojson::object();
    for (const char* k : {"build", "sources", "device", "local_on", "loaded", "at"})
      if (p.contains(k)) facts[k] = p[k];
    if (!facts.empty()) model["page"] = facts;
    size_t local = 0, rows = 0;
    if (p.contains("local") && p["local"].is_array()) {
      for (const auto& o : p["local"]) {
        if (!o.is_object()) continue;
        local++;
        std::string key = trimmed(o, "id");
        // The provider is the part before the first colon, "claude" for "claude:ab1". A key no
        // earlier layer had starts a new session here, with null host and bridge facts.
        auto& s = get(key, key.substr(0, key.find(':')));
        s.page = factsOf(o);
      }
    }
    if (p.contains("rows") && p["rows"].is_array()) {
      for (const auto& o : p["rows"]) {
        if (!o.is_object()) continue;
        rows++;
        deskDbgDrawn d{trimmed(o, "section"), trimmed(o, "key"),    trimmed(o, "group"),
                       trimmed(o, "level"),   trimmed(o, "source"), trimmed(o, "status"),
                       trimmed(o, "folded"),  flagOf(o, "later"),   flagOf(o, "away")};
        sidebar.push_back(drawnJSON(d));
        // Looked up with find rather than get, so a drawn row with an unknown key appears in the
        // sidebar list without becoming a session.
        auto it = byKey.find(d.key);
        // A session can be drawn more than once. The first row is kept unless a later one has
        // source "local", which replaces it.
        if (it != byKey.end() && (!it->second.drawn || d.source == "local")) it->second.drawn = d;
      }
    }
    layers["page"] = fmt::format("ok: {} local rows sent, {} rows drawn", local, rows);
    if (p.contains("why") && p["why"].is_object()) {
      // Counts known sessions with at least one non-empty reason. With 10 keys, 4 of them known
      // and one of those with an empty list, the line says 3 sessions and 10 keys.
      size_t with = 0;
      for (const auto& [key, list] : p["why"].items()) {
        auto it = byKey.find(key);
        if (it == byKey.end() || !list.is_array()) continue;
        bool any = false;
        for (const auto& w : list) {
          if (!w.is_string() || w.get<std::string>().empty()) continue;
          any = true;
          std::string text = w.get<std::string>();
          if (siteProjectLine(text)) it->second.siteProject = text;
          else it->second.siteWhy.push_back(text);
        }
        if (any) with++;
      }
      layers["site"] =
          fmt::format("ok: {} of this computer's sessions with a reason ({} keys in all)", with, p["why"].size());
    } else {
      std::string err = trimmed(p, "why_err");
      layers["site"] =
          "no reasons: " + (err.empty() ? "the chat page is from before the site's why (an older site)" : err);
    }
  } else {
    layers["page"] = app ? "no answer: the chat page is from before `vxm desk sidebar` (an older site), signed out, or "
                           "not loaded"
                         : "unknown (the app did not answer)";
  }

  // Relay facts are added to sessions already known and never create one. The tab passed is 0
  // because a row with a session id ignores it.
  for (const auto& r : relay) {
    auto it = byKey.find(dbgKey(r.kind, r.sid, 0));
    if (it != byKey.end()) it->second.relay = deskDbgFacts{r.project, r.dir, r.series};
  }

  // The sentences are written once every layer is in, because deskDbgWhy compares them with each
  // other.
  std::vector<deskDbgSess*> list;
  for (const auto& k : order) {
    auto& s = byKey[k];
    s.why = deskDbgWhy(s, page.has_value());
    list.push_back(&s);
  }
  // Sessions with a tab come first by number, the rest after them in the order first seen, which
  // the stable sort preserves: tabs 0, 5, 2, 0 become 2, 5, 0, 0.
  std::stable_sort(list.begin(), list.end(), [](const deskDbgSess* a, const deskDbgSess* b) {
    if (a->tab > 0 && b->tab > 0) return a->tab < b->tab;
    return a->tab > 0 && b->tab <= 0;
  });
  ojson sessions = ojson::array();
  for (auto* s : list) {
    ojson o;
    o["key"] = s->key;
    if (s->tab) o["tab"] = s->tab;
    o["provider"] = s->provider;
    if (!s->state.empty()) o["state"] = s->state;
    if (!s->where.empty()) o["where"] = s->where;
    o["host"] = factsJSON(s->host);
    o["bridge"] = factsJSON(s->bridge);
    o["page"] = factsJSON(s->page);
    o["relay"] = factsJSON(s->relay);
    o["drawn"] = s->drawn ? drawnJSON(*s->drawn) : ojson(nullptr);
    o["why"] = s->why;
    if (!s->siteWhy.empty()) o["site_why"] = s->siteWhy;
    if (!s->pageWhy.empty()) o["page_why"] = s->pageWhy;
    if (!s->siteProject.empty()) o["site_project"] = s->siteProject;
    sessions.push_back(std::move(o));
  }
  model["layers"] = std::move(layers);
  model["sessions"] = std::move(sessions);
  model["sidebar"] = std::move(sidebar);
  return model;
}

namespace {

std::string str(const ojson& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "-" stands for a layer without this session, and a pair of quotes for one that had it with no
// project.
std::string layerCell(const ojson& s, const char* k) {
  auto it = s.find(k);
  if (it == s.end() || it->is_null()) return "-";
  std::string p = str(*it, "project");
  return p.empty() ? "\"\"" : p;
}

// Cuts to the first n code points with "…" when the text has more than n+1 of them.
std::string cutKey(const std::string& key) {
  // The numbers fit the 44-wide SESSION column: a key of 44 code points stays whole, and one of 45
  // becomes its first 43 plus the ellipsis, 44 again. cut holds the byte offset where the 44th
  // code point starts, so no character is split.
  size_t runes = 0, at = 0, cut = std::string::npos;
  while (at < key.size()) {
    if (runes == 43) cut = at;
    auto [cp, len] = base::decodeRune(std::string_view(key).substr(at));
    // A decoded length of 0 still advances one byte, so the loop ends on any input.
    at += len ? len : 1;
    runes++;
  }
  if (runes <= 44 || cut == std::string::npos) return key;
  return key.substr(0, cut) + "\u2026";
}

}  // namespace

std::string deskSidebarText(const ojson& model) {
  std::string device;
  if (auto it = model.find("device"); it != model.end() && it->is_object()) device = str(*it, "name");
  std::string out = fmt::format("Vexmoor Desktop sidebar on {} ({}, vxm {})\n",
                                device.empty() ? "this computer" : device, str(model, "os"), str(model, "vxm"));
  if (auto it = model.find("layers"); it != model.end() && it->is_object())
    for (const char* name : {"host", "bridge", "page", "site"}) {
      // A layer without a line is left out, as "site" is when the page gave no answer.
      std::string line = str(*it, name);
      if (!line.empty()) out += fmt::format("  {:<7} {}\n", name, line);
    }
  // The header and the session rows below use the same widths, so both formats must change
  // together. Only the key is shortened; a longer project name pushes the rest of its row to the
  // right.
  out += fmt::format("\n{:<6} {:<44} {:<8} {:<10} {:<10} {:<10} {:<10} {}\n", "TAB", "SESSION", "STATE", "HOST",
                     "BRIDGE", "PAGE", "RELAY", "DRAWN");
  if (auto it = model.find("sessions"); it != model.end() && it->is_array())
    for (const auto& s : *it) {
      int64_t tab = s.contains("tab") && s["tab"].is_number_integer() ? s["tab"].get<int64_t>() : 0;
      std::string drawn = "-";
      if (s.contains("drawn") && s["drawn"].is_object()) {
        drawn = str(s["drawn"], "section") + "/" + str(s["drawn"], "group");
        // page_why is also set for rows under a "N more" line, so those carry this mark too.
        if (!str(s, "page_why").empty()) drawn += " (folded)";
      }
      out += fmt::format("{:<6} {:<44} {:<8} {:<10} {:<10} {:<10} {:<10} {}\n", tab ? "t" + std::to_string(tab) : "",
                         cutKey(str(s, "key")), str(s, "state"), layerCell(s, "host"), layerCell(s, "bridge"),
                         layerCell(s, "page"), layerCell(s, "relay"), drawn);
      out += fmt::format("       why: {}\n", str(s, "why"));
    }
  if (auto it = model.find("sidebar"); it != model.end() && it->is_array() && !it->empty()) {
    out += fmt::format("\nDrawn ({} rows):\n", it->size());
    std::string prev;
    bool first = true;
    for (const auto& r : *it) {
      std::string place = str(r, "section") + " " + str(r, "group");
      // The rows keep the page's order and are not grouped here, so a place that comes up again
      // after another gets its heading a second time.
      if (first || place != prev) out += "  " + place + "\n";
      first = false;
      prev = place;
      out += fmt::format("    {:<50} {} {}\n", str(r, "key"), str(r, "source"), str(r, "status"));
    }
  }
  return out;
}

}  // namespace vxm
