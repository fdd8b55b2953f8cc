// `vxm sidebar`: the person's chats list exactly as the service lays it out for its apps,
// as JSON for scripts or as indented text lines.
#include <algorithm>
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "core/account.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "sidebar.h"

namespace vxm {

// Fetches the account's conversations with one GET and writes the sidebar layout either as a line
// of JSON or as indented text. sidebarCmd checks the arguments first, then the reply's envelope.
// For --json it passes the layout on as received; for text it hands it to decodeLayout, which
// builds the records through decodeItem, and then to sidebarText, which prints rows through sbWalk
// and sbLine. Field reads go through a shape reader whose err must be tested before the decoded
// values are used. Nothing is kept between calls.
const std::string_view kSidebarHelp =
    "vxm sidebar [--json] [--all]\n"
    "  Your chats list as the apps draw it (Vexmoor Desktop, web, phones), read only: the \"need you\" and\n"
    "  \"running\" counts, Today, Pinned, Projects (each with its chats and sessions and their states), Recent\n"
    "  and Archived. It says which account it reads (--account EMAIL picks another signed-in account).\n"
    "  --all   every row of Recent and Archived (the apps fold them)\n"
    "  --json  one line {\"v\":1,\"account\",\"from\",\"now\",\"counts\",\"layout\",\"sources\"}; layout is the apps' "
    "own structure\n";

namespace {

using result = std::pair<int, base::Error>;

// An unknown status gives an empty word. sbLine then leaves the status out of the row, while
// sidebarText falls back to the raw word for Today.
std::string statusWord(const std::string& s) {
  if (s == "needs") return "needs you";
  if (s == "running" || s == "idle" || s == "off") return s;
  return {};
}

// The limit tests the length and keep says how much survives. With 80 and 77, a string of 81
// becomes 77 plus three dots, which is 80 again; one of exactly 80 stays whole.
std::string clipLine(std::string s, size_t limit, size_t keep) {
  if (s.size() > limit) return s.substr(0, keep) + "...";
  return s;
}

}  // namespace

// Decodes one row and, by recursion, all rows below it. An error anywhere below fails the whole
// row, so a caller never gets a partly filled tree.
base::Result<sbItem> decodeItem(const json& v, int depth) {
  shape s{"the sidebar layout"};
  sbItem it;
  if (!s.object(v)) return std::unexpected(s.err);
  // Bounds the recursion here and, since sbWalk follows the same tree, there too. Top rows start
  // at depth 0, so depth 64 still decodes and 65 is refused.
  if (depth > 64) return std::unexpected(base::newError("the sidebar layout is nested too deeply"));
  it.Type = s.str(v, "type");
  it.ID = s.str(v, "id");
  it.Kind = s.str(v, "kind");
  it.Label = s.str(v, "label");
  it.Title = s.str(v, "title");
  it.Line = s.str(v, "line");
  it.Status = s.str(v, "status");
  it.Tag = s.str(v, "tag");
  it.Agent = s.str(v, "agent");
  // The values of level and mark are dropped; the two reads matter only for what they may leave in
  // s.err.
  s.str(v, "level");
  s.str(v, "mark");
  it.Agents = s.texts(v, "agents");
  it.At = s.num(v, "at");
  it.Unread = s.num(v, "unread");
  it.Pinned = s.flag(v, "pinned");
  it.N = s.num(v, "n");
  it.KidsTotal = s.num(v, "kids_total");
  it.KidsWorking = s.num(v, "kids_working");
  // Tested before going down, so a bad row is refused before its children are decoded.
  if (s.err) return std::unexpected(s.err);
  for (const char* key : {"items", "kids"}) {
    const json& list = s.list(v, key);
    if (s.err) return std::unexpected(s.err);
    for (const auto& child : list) {
      auto c = decodeItem(child, depth + 1);
      if (!c) return std::unexpected(c.error());
      (std::string_view(key) == "items" ? it.Items : it.Kids).push_back(std::move(*c));
    }
  }
  return it;
}

// Errors reach the caller in two ways: a failed item returns at once, while the direct field reads
// collect in s.err, which is tested at the end.
base::Result<sbLayout> decodeLayout(const json& v) {
  shape s{"the sidebar layout"};
  sbLayout l;
  if (!s.object(v)) return std::unexpected(s.err);
  for (const auto& ch : s.list(v, "chips")) l.Chips.push_back({s.str(ch, "id"), s.str(ch, "label"), s.num(ch, "n")});
  // A missing or null today leaves l.Today empty and sidebarText skips that block. The contains
  // test must come first, because operator[] on a const json needs the key to exist.
  if (v.contains("today") && !v["today"].is_null()) {
    auto t = decodeItem(v["today"], 0);
    if (!t) return std::unexpected(t.error());
    l.Today = std::move(*t);
  }
  for (const auto& sec : s.list(v, "sections")) {
    sbSection out;
    out.ID = s.str(sec, "id");
    out.Label = s.str(sec, "label");
    out.N = s.num(sec, "n");
    // Cap is set only when a value was sent, so that no cap (never fold) stays distinct from a cap
    // of 0 (fold every row).
    if (sec.is_object() && sec.contains("cap") && !sec["cap"].is_null()) out.Cap = s.num(sec, "cap");
    out.More = s.str(sec, "more");
    for (const auto& item : s.list(sec, "items")) {
      auto it = decodeItem(item, 0);
      if (!it) return std::unexpected(it.error());
      out.Items.push_back(std::move(*it));
    }
    l.Sections.push_back(std::move(out));
  }
  if (v.contains("foot") && !v["foot"].is_null()) {
    const json& f = s.obj(v, "foot");
    sbFoot foot;
    foot.Label = s.str(f, "label");
    // Only the number of listed people is kept. sidebarText adds More to it, so 3 listed and a
    // more of 2 print as 5 people.
    foot.People = static_cast<int64_t>(s.list(f, "people").size());
    foot.More = s.num(f, "more");
    l.Foot = foot;
  }
  if (s.err) return std::unexpected(s.err);
  return l;
}

// Division rounds down, so 3599 seconds is 59m and 86399 is 23h. A time of zero or less on either
// side gives an empty string, and a time in the future gives "now".
std::string sbAgo(int64_t now, int64_t at) {
  if (now <= 0 || at <= 0) return {};
  int64_t d = now - at;
  if (d < 60) return "now";
  if (d < 3600) return fmt::format("{}m", d / 60);
  if (d < 86400) return fmt::format("{}h", d / 3600);
  return fmt::format("{}d", d / 86400);
}

// Builds "name  [facts]  id". The facts keep a fixed order, and the brackets stay even when there
// are none, as in "x  []  5".
std::string sbLine(const sbItem& r, int64_t now) {
  // The label is trimmed before the empty test, so a label of blanks falls through to the title,
  // and an empty title to the ID.
  std::string name(base::trimSpace(r.Label));
  if (name.empty()) name = r.Title;
  if (name.empty()) name = r.ID;
  bool group = r.Type == "group";
  std::vector<std::string> facts;
  if (std::string w = statusWord(r.Status); !w.empty()) facts.push_back(w);
  if (group && r.N > 0) facts.push_back(fmt::format("{} in it", r.N));
  if (r.KidsTotal > 0) {
    std::string f = fmt::format("{} under it", r.KidsTotal);
    if (r.KidsWorking > 0) f += fmt::format(", {} working", r.KidsWorking);
    facts.push_back(f);
  }
  if (r.Unread > 0) facts.push_back(fmt::format("{} unread", r.Unread));
  if (r.Pinned) facts.push_back("pinned");
  if (!group) {
    // Two or more agents are listed in order, as in "a, then b", and take the place of the single
    // agent. A row of kind vxm doesn't show its single agent.
    if (r.Agents.size() >= 2) {
      std::string j;
      for (const auto& a : r.Agents) j += (j.empty() ? "" : ", then ") + a;
      facts.push_back(j);
    } else if (!r.Agent.empty() && r.Kind != "vxm") {
      facts.push_back(r.Agent);
    }
  }
  // The tag is compared with the agent so that the same word isn't printed twice: agent z with tag
  // z gives "[z]".
  if (!r.Tag.empty() && r.Tag != r.Agent) facts.push_back(r.Tag);
  if (std::string ago = sbAgo(now, r.At); !ago.empty()) facts.push_back(ago);
  std::string joined;
  for (const auto& f : facts) joined += (joined.empty() ? "" : " · ") + f;
  std::string tail = !group && !r.ID.empty() ? "  " + r.ID : "";
  // safe runs over the finished line, so the name, facts and ID that came from the service are all
  // covered by one call.
  return safe(fmt::format("{}  [{}]{}", name, joined, tail));
}

// Appends rows depth first, two spaces per level, with a row's Items ahead of its Kids and both
// one level below it.
void sbWalk(std::string& out, const std::vector<sbItem>& rows, int depth, int64_t now) {
  for (const auto& r : rows) {
    for (int i = 0; i < depth; i++) out += "  ";
    out += sbLine(r, now) + "\n";
    sbWalk(out, r.Items, depth + 1, now);
    sbWalk(out, r.Kids, depth + 1, now);
  }
}

std::string sidebarText(const std::string& account, int64_t now, const json& sources, bool all, const sbLayout& l) {
  std::string out = "Sidebar " + safe(account) + "\n";
  std::string chips;
  // Chips with a zero count are skipped; if that leaves none, the fixed sentence below takes their
  // place.
  for (const auto& ch : l.Chips)
    if (ch.N > 0) chips += (chips.empty() ? "" : " · ") + fmt::format("{} {}", ch.N, safe(ch.Label));
  out += (chips.empty() ? "nothing needs you, nothing running" : chips) + "\n";
  if (l.Today) {
    std::string w = statusWord(l.Today->Status);
    if (w.empty()) w = l.Today->Status;
    std::string head = "Today  [" + w;
    if (l.Today->Unread > 0) head += fmt::format(" · {} waiting", l.Today->Unread);
    head += "]  " + clipLine(std::string(base::trimSpace(l.Today->Line)), 80, 77);
    out += "\n" + safe(head) + "\n";
  }
  for (const auto& sec : l.Sections) {
    // The number in the heading is the service's own count, not the number of rows held here.
    out += fmt::format("\n{} ({})\n", safe(sec.Label), sec.N);
    std::vector<sbItem> rows = sec.Items;
    size_t cut = 0;
    // Only the section's top rows count toward the cap; whatever is nested under a kept row is
    // printed in full. With a cap of 3 and 10 rows, cut is 7 and three rows stay. A negative cap
    // is ignored.
    if (sec.Cap && !all && *sec.Cap >= 0 && static_cast<size_t>(*sec.Cap) < rows.size()) {
      cut = rows.size() - static_cast<size_t>(*sec.Cap);
      rows.resize(static_cast<size_t>(*sec.Cap));
    }
    sbWalk(out, rows, 1, now);
    if (cut > 0)
      out += fmt::format("  ... {} more ({}; vxm sidebar --all)\n", cut, sec.More.empty() ? "folded" : safe(sec.More));
  }
  if (l.Foot) out += fmt::format("\n{}: {} people\n", safe(l.Foot->Label), l.Foot->People + l.Foot->More);
  // Gives an empty string when sources isn't an object, the key is missing or its value isn't a
  // string, so the notes below appear only on an exact match.
  auto source = [&](const char* k) {
    auto it = sources.is_object() ? sources.find(k) : sources.end();
    return sources.is_object() && it != sources.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (source("vxm") == "error") out += "(Your box did not answer, so its chats are missing.)\n";
  if (source("devices") == "off")
    out += "(Remote control is off for this account, so no computer's sessions are listed.)\n";
  return out;
}

// The int is the exit code and the Error its message. Help is recognised only as the first
// argument; further on, "-h" is an unknown argument.
std::pair<int, base::Error> sidebarCmd(client& c, const base::Context& ctx, const args_t& args) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help"))
    return {0, put(*c.stdout_, kSidebarHelp)};
  bool asJSON = false, all = false;
  for (const auto& a : args) {
    if (a == "--json") asJSON = true;
    else if (a == "--all") all = true;
    else {
      (void)put(*c.stderr_, kSidebarHelp);
      return {1, base::errorf("unknown argument {}", a)};
    }
  }
  socialCLI s{c};
  json v;
  if (base::Error e = s.call(ctx, "GET", "/api/conversations?vxm=1&layout=a&today=1", nullptr, &v)) {
    // api is null when the error isn't an apiError. Such errors and a 401 exit with 3; any other
    // status from the service exits with 4.
    const apiError* api = base::as<apiError>(e);
    return {api && api->Status != 401 ? 4 : 3, inPlainWords(ctx, e)};
  }
  auto noLayout = [] { return result{4, base::newError("the site's answer has no sidebar layout (an older site?)")}; };
  if (!v.is_object()) return noLayout();
  shape sh{"the sidebar"};
  int64_t now = sh.num(v, "now");
  const json& sources = sh.obj(v, "sources");
  if (sh.err) return noLayout();
  auto layout = v.find("layout");
  // A missing, null or empty layout is reported here, because decoding {} would otherwise print a
  // sidebar with no sections.
  if (layout == v.end() || layout->is_null() || (layout->is_object() && layout->empty())) return noLayout();
  std::string account = accountLine(c, ctx);
  if (asJSON) {
    std::string acct = accountOnly(account);
    // The layout is copied without going through decodeLayout, so fields that the records don't
    // hold reach scripts too. Missing counts or sources become null, which keeps the keys in
    // place.
    json out = {{"v", 1},
                {"account", acct},
                {"from", accountSource()},
                {"now", now},
                {"counts", v.contains("counts") ? v["counts"] : json(nullptr)},
                {"layout", *layout},
                {"sources", v.contains("sources") ? v["sources"] : json(nullptr)}};
    return {0, writeJSON(*c.stdout_, out)};
  }
  auto l = decodeLayout(*layout);
  if (!l) return {4, base::errorf("the sidebar layout did not read: {}", l.error().text())};
  return {0, put(*c.stdout_, sidebarText(account, now, sources, all, *l))};
}

}  // namespace vxm
