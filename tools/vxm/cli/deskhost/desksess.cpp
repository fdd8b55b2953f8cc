// `vxm desk session`: the frame, the listing and picking of the desk host's agent tabs, the
// preference words (pin, name, promote, account), and starting and typing into sessions.
#include "deskhost/desksess.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "agents/live.h"
#include "agents/peers.h"
#include "agents/providers.h"
#include "agents/record.h"
#include "agents/xdcall.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/safetext.h"
#include "deskhost/deskhost.h"
#include "plat/fs.h"
#include "sessions/facts.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using args_t = std::vector<std::string>;
namespace fs = std::filesystem;

const char* const kHelp =
    "vxm desk session: start, wake and lift agent sessions in this computer's Vexmoor Desktop. docs/desk-sessions.md\n"
    "\n"
    "  vxm desk session new --title T [--project NAME|DIR | --cwd DIR] [--provider claude] [--model M] [--mode M] "
    "[--pin]\n"
    "                       [--prompt TEXT | --prompt-file F] [--json]\n"
    "        a new top-level session (its own sidebar row, not under the caller), owned by the app's keeper; --pin "
    "keeps it\n"
    "        at the top of the list; a --mode other than default (acceptEdits, auto, bypassPermissions) is the "
    "person's to\n"
    "        allow: the app asks them on a card first, and the session shows the mode it runs in\n"
    "  vxm desk session send NAME TEXT... | --file F [--from NAME] [--raw] [--wait SECS]\n"
    "        type a turn into it (starts an exited tab again first); NAME: tN, PROVIDER:SID, a sid prefix or its name\n"
    "  vxm desk session promote NAME     a child session becomes its own top-level row\n"
    "  vxm desk session pin NAME [--off] pin a session at the top of the list (or unpin it), as the row's Pin to top "
    "menu\n"
    "  vxm desk session name NAME TITLE  its name in the list, as the Rename menu\n"
    "        pin and name also take PROVIDER:SID for a session that lives on another device (a remote control "
    "session on\n"
    "        vexmoor-build, say): the preference is kept by session id and synced to the account's other devices\n"
    "  vxm desk session ls [--json]      the app's agent tabs: id, state, name, parent\n"
    "  vxm desk session account NAME [ACCOUNT] [--json]\n"
    "        the Claude account it runs on and this computer's others with their use; with ACCOUNT (a name as in ai, "
    "or its\n"
    "        email) the session moves there now: its transcript is copied and it resumes on the same session id\n";

const char* const kPinUsage =
    "usage: vxm desk session pin NAME|PROVIDER:SID [--off] | vxm desk session name NAME|PROVIDER:SID TITLE";
const char* const kSendUsage =
    "usage: vxm desk session send NAME TEXT... | --file F [--from NAME] [--raw] [--wait SECS]";

// The arguments before a lone "--": nothing after it is read.
args_t beforeDashes(const args_t& args) {
  auto end = std::find(args.begin(), args.end(), "--");
  return args_t(args.begin(), end);
}

bool hasFlag(const args_t& args, const std::string& flag) {
  args_t a = beforeDashes(args);
  return std::ranges::find(a, flag) != a.end();
}

// Arguments that do not begin with "--", in order.
args_t positional(const args_t& args) {
  args_t out;
  for (const auto& a : beforeDashes(args))
    if (!base::hasPrefix(a, "--")) out.push_back(a);
  return out;
}

std::string str(const json& v, const char* k) {
  if (!v.is_object()) return "";
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const json& v, const char* k) {
  if (!v.is_object()) return false;
  auto it = v.find(k);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

int64_t num(const json& v, const char* k) {
  if (!v.is_object()) return 0;
  auto it = v.find(k);
  return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

base::Error put(client& c, const std::string& s) { return c.stdout_->write(s); }

bool unknownOp(const base::Error& err) { return err.text().find("unknown op") != std::string::npos; }

base::Error deskSessNameFile(const deskSessEnv& e, const std::string& provider, const std::string& sid,
                             const std::string& title) {
  json req = {{"op", "name"}, {"provider", provider}, {"sid", sid}, {"title", title}};
  if (!xdCall(nullptr, 5s, req)) return {};
  // The desktop app is closed (or older): the name goes straight into the file, for the default
  // account and every account already there, so whichever account opens next shows it.
  const std::string key = sessKey(provider, sid);
  auto setName = [&](sessPrefSet& s) { s.names[key] = title; };
  if (base::Error err = editSessPrefs(e.stateDir, "", setName)) return err;
  for (const auto& [account, _] : loadSessPrefsAll(e.stateDir)) {
    if (account.empty()) continue;
    if (base::Error err = editSessPrefs(e.stateDir, account, setName)) return err;
  }
  return {};
}

struct sessRef {
  std::string provider, sid, label;
};

sessRef deskSessRef(const deskSessEnv& e, const std::string& text) {
  if (auto row = deskSessFind(e, text); row && !row->Sid.empty())
    return {row->Provider, row->Sid, rcClean(row->Name) + " (" + row->ID + ")"};
  if (size_t colon = text.find(':'); colon != std::string::npos) {
    std::string provider = text.substr(0, colon), sid = text.substr(colon + 1);
    if (validSess(provider, sid)) return {provider, sid, text};
  }
  return {};
}

base::Error listCmd(client& c, const deskSessEnv& e, const args_t& args) {
  auto rows = deskSessList(e);
  if (!rows) return rows.error();
  if (hasFlag(args, "--json")) {
    ojson list = ojson::array();
    for (const auto& r : *rows) list.push_back(r.json());
    return put(c, base::jsonEncode(list, true) + "\n");
  }
  std::string out;
  for (const auto& r : *rows)
    out += fmt::format("{:<4} {:<7} {:<8} {:<44} {}{}\n", r.ID, r.State, r.Provider, rcClean(r.Name), r.key(),
                       r.Parent.empty() ? "" : "  under " + r.Parent);
  return put(c, out);
}

base::Error prefCmd(client& c, const deskSessEnv& e, const std::string& word, const args_t& args) {
  args_t pos = positional(args);
  if (pos.size() != (word == "pin" ? 1u : 2u)) return base::newError(kPinUsage);
  sessRef ref = deskSessRef(e, pos[0]);
  if (ref.sid.empty())
    return base::errorf("no session {} here; for a session on another device give PROVIDER:SID", base::quote(pos[0]));
  if (word == "name") {
    if (base::Error err = deskSessNameFile(e, ref.provider, ref.sid, pos[1])) return err;
    return put(c, fmt::format("{} is named {}.\n", ref.label, base::quote(pos[1])));
  }
  bool off = hasFlag(args, "--off");
  json req = {{"op", "pin"}, {"provider", ref.provider}, {"sid", ref.sid}};
  if (!off) req["pin"] = true;
  if (base::Error err = xdCall(nullptr, 5s, req)) {
    if (unknownOp(err))
      return base::newError("this Vexmoor Desktop is older than vxm desk session pin; use the row's Pin to top menu");
    return deskNotServing(err);
  }
  return put(c, off ? ref.label + " is no longer pinned.\n" : ref.label + " is pinned at the top of the list.\n");
}

base::Error promoteCmd(client& c, const deskSessEnv& e, const args_t& args) {
  args_t pos = positional(args);
  if (pos.size() != 1) return base::newError("usage: vxm desk session promote NAME");
  auto row = deskSessFind(e, pos[0]);
  if (!row) return row.error();
  base::Error sent = xdCall(nullptr, 5s, json{{"op", "promote"}, {"id", row->ID}});
  if (sent && !unknownOp(sent)) return sent;
  if (!row->Sid.empty()) {
    if (base::Error err = markTop(e.stateDir, row->key(), "")) return err;
  } else if (sent) {
    return base::newError("this host cannot lift a tab whose session id is not known yet; try again in a moment");
  }
  return put(c, fmt::format("{} ({}) is its own row now.\n", rcClean(row->Name), row->ID));
}

base::Error accountCmd(client& c, const deskSessEnv& e, const args_t& args) {
  args_t pos = positional(args);
  if (pos.empty() || pos.size() > 2) return base::newError("usage: vxm desk session account NAME [ACCOUNT] [--json]");
  auto row = deskSessFind(e, pos[0]);
  if (!row) return row.error();
  json req = {{"op", "account"}, {"id", row->ID}};
  if (pos.size() == 2) req["to"] = pos[1];
  json reply;
  if (base::Error err = xdCall(&reply, 60s, req)) {
    if (unknownOp(err))
      return base::newError("this Vexmoor Desktop is older than vxm desk session account; use the tab's More menu");
    return err;
  }
  if (hasFlag(args, "--json")) return put(c, base::jsonEncode(reply, true) + "\n");
  const std::string name = rcClean(row->Name);
  if (pos.size() == 2)
    return put(c, fmt::format("{} ({}) runs on {} now. {}\n", name, row->ID, rcClean(str(reply, "account")),
                              rcClean(str(reply, "note"))));
  std::string out = fmt::format("{} ({}) runs on {}\n", name, row->ID, rcClean(str(reply, "account")));
  if (auto it = reply.find("accounts"); it != reply.end() && it->is_array())
    for (const auto& a : *it)
      out += fmt::format("{}{:<16} {:<32} {:<22} {}\n", flag(a, "current") ? "* " : "  ", rcClean(str(a, "name")),
                         rcClean(str(a, "label")), rcClean(str(a, "use")), rcClean(str(a, "note")));
  return put(c, out);
}

// ---- new

const char* const kNewValueOpts[] = {"--title", "--project", "--cwd",    "--provider",
                                     "--model", "--mode",    "--prompt", "--prompt-file"};

std::string modeWords(const std::string& mode) {
  if (mode == "auto") return "auto mode (Claude Code decides what to ask)";
  if (mode == "plan") return "plan mode";
  if (mode == "acceptEdits") return "accept file edits without asking";
  if (mode == "bypassPermissions") return "skip all permission prompts";
  return "ask before each step (default)";
}

// Modes that let a session act without asking are the person's to allow.
bool modeNeedsYes(const std::string& provider, const std::string& mode) {
  if (provider == "claude") return mode == "auto" || mode == "acceptEdits" || mode == "bypassPermissions";
  if (provider == "agy" || provider == "grok" || provider == "codex" || provider == "gemini")
    return mode == "bypassPermissions";
  return false;
}

// The value after an option (before a lone "--"); none when it is absent or last.
std::optional<std::string> optValue(const args_t& args, const std::string& name) {
  args_t a = beforeDashes(args);
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] == name) return i + 1 < a.size() ? std::optional<std::string>(a[i + 1]) : std::optional<std::string>("");
  return std::nullopt;
}

std::string lastElement(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  size_t slash = folder.rfind('/');
  return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

base::Result<std::string> deskSessCwd(const deskSessEnv& e, const std::string& cwd, const std::string& project) {
  std::string folder = cwd;
  if (folder.empty() && !project.empty()) {
    std::error_code ec;
    if (fs::is_directory(project, ec)) {
      folder = project;
    } else {
      auto rows = deskSessList(e);
      if (rows)
        for (const auto& r : *rows)
          if (!r.Cwd.empty() && base::lower(lastElement(r.Cwd)) == base::lower(project)) {
            folder = r.Cwd;
            break;
          }
      if (folder.empty())
        return std::unexpected(
            base::errorf("no project {} here: no session of the app works in a folder of that name; pass --cwd",
                         base::quote(project)));
    }
  }
  if (folder.empty()) folder = plat::currentDir();
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  if (ec) return std::unexpected(base::errorf("{}: {}", folder, ec.message()));
  std::string absText = abs.lexically_normal().string();
  if (absText.size() > 1 && absText.back() == '/') absText.pop_back();
  if (!fs::is_directory(absText, ec)) return std::unexpected(base::errorf("no such folder: {}", absText));
  return absText;
}

base::Error newCmd(client& c, const base::Context& ctx, const deskSessEnv& e, const args_t& args) {
  args_t a = beforeDashes(args);
  for (size_t i = 0; i < a.size(); i++) {
    if (std::ranges::find(kNewValueOpts, a[i]) != std::end(kNewValueOpts)) {
      i++;
      continue;
    }
    if (base::hasPrefix(a[i], "--")) continue;
    return base::errorf("vxm desk session new: unexpected {}\n{}", base::quote(a[i]), kHelp);
  }
  auto val = [&](const char* name) { return optValue(args, name).value_or(""); };
  std::string title(base::trimSpace(val("--title")));
  std::string provider = optValue(args, "--provider").value_or("claude");
  std::string model = val("--model"), mode = val("--mode"), prompt = val("--prompt");
  if (auto file = optValue(args, "--prompt-file")) {
    auto text = base::readFile(*file, 64 << 20);
    if (!text) return text.error();
    prompt = *text;
  }
  auto folder = deskSessCwd(e, val("--cwd"), val("--project"));
  if (!folder) return folder.error();
  auto limit = 15s;
  if (modeNeedsYes(provider, mode)) {
    (void)c.stderr_->write(
        fmt::format("Asking the person on this computer to allow {} for this session...\n", modeWords(mode)));
    limit = 660s;
  }
  bool pin = hasFlag(args, "--pin");
  json req = {{"op", "start"},  {"provider", provider}, {"cwd", *folder}, {"model", model}, {"mode", mode},
              {"title", title}, {"prompt", prompt},     {"pin", pin},     {"top", true}};
  json reply;
  if (base::Error err = xdCall(&reply, limit, req)) return deskNotServing(err);
  if (std::string note = str(reply, "note"); !note.empty()) (void)c.stderr_->write(rcClean(note) + "\n");
  deskSess row{.ID = str(reply, "id"), .Provider = provider, .Sid = str(reply, "sid"), .Name = title, .Cwd = *folder};
  for (int i = 0; row.Sid.empty() && i < 20; i++) {
    if (i && ctx.waitFor(250ms)) return ctx.err();
    if (auto rows = deskSessList(e); rows)
      for (const auto& r : *rows)
        if (r.ID == row.ID) row.Sid = r.Sid;
  }
  if (!row.Sid.empty()) (void)markTop(e.stateDir, row.key(), parentFromEnv());
  if (!title.empty() && !flag(reply, "titled") && !row.Sid.empty())
    if (base::Error err = deskSessNameFile(e, row.Provider, row.Sid, title))
      (void)c.stderr_->write("vxm desk session: could not name it: " + err.text() + "\n");
  if (!base::trimSpace(prompt).empty() && !flag(reply, "prompted")) {
    if (auto typed = deskSessType(ctx, prompt, 120s, row); !typed)
      return base::errorf("started {}, but the first prompt did not go in: {}", row.ID, typed.error());
  }
  if (hasFlag(args, "--json")) return put(c, base::jsonEncode(row.json(), true) + "\n");
  std::string out = fmt::format("Started {} as {} ({}) in {}.\n", base::quote(title), row.ID, row.key(), *folder);
  if (flag(reply, "pinned")) out += "Pinned at the top of the list.\n";
  if (std::string m = str(reply, "mode"); !m.empty())
    out += fmt::format("Permission mode: {} (the person allowed it; the session shows it).\n", modeWords(m));
  return put(c, out);
}

// ---- send

// A session of a Claude Code process that runs outside the app: (session id, whether it runs).
std::pair<std::string, bool> deskSessPeerSid(std::string text) {
  bool peer = false;
  if (base::hasPrefix(text, "claude:")) {
    text = text.substr(7);
    peer = true;
  }
  if (base::hasPrefix(text, "a:")) {
    text = text.substr(2);
    peer = true;
  }
  if (!peer || text.empty() || text.size() > 80) return {"", false};
  for (unsigned char ch : text)
    if (!std::isalnum(ch) && ch != '-' && ch != '_') return {"", false};
  return {text, claudeLiveFor(text).has_value()};
}

// An agent that calls us always says who it is: its turns never go in bare.
bool insideAgent() {
  return !plat::getEnv("VEXMOOR_XD_KEY").empty() || !plat::getEnv("CLAUDE_CODE_SESSION_ID").empty() ||
         !plat::getEnv("VXM_AGENT_CONTEXT").empty();
}

base::Error sendCmd(client& c, const base::Context& ctx, const deskSessEnv& e, const args_t& args) {
  args_t a = beforeDashes(args), pos;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] == "--file" || a[i] == "--from" || a[i] == "--wait") {
      i++;
      continue;
    }
    if (!base::hasPrefix(a[i], "--")) pos.push_back(a[i]);
  }
  std::string file = optValue(args, "--file").value_or("");
  if (pos.empty() || (pos.size() == 1 && file.empty())) return base::newError(kSendUsage);
  std::string text;
  if (!file.empty()) {
    auto body = base::readFile(file, 64 << 20);
    if (!body) return body.error();
    text = *body;
  } else {
    for (size_t i = 1; i < pos.size(); i++) text += (i > 1 ? " " : "") + pos[i];
  }
  if (base::trimSpace(text).empty()) return base::newError("nothing to send");
  bool raw = hasFlag(args, "--raw") && !insideAgent();
  std::string from = optValue(args, "--from").value_or("");
  auto row = deskSessFind(e, pos[0]);
  if (row) {
    std::string typed = raw ? text : deskSessEnvelope(e, from, text);
    auto wait = 120s;
    if (std::string w = optValue(args, "--wait").value_or(""); !w.empty() && base::allDigits(w) && w.size() < 9)
      wait = std::chrono::seconds(std::stoll(w));
    auto queued = deskSessType(ctx, typed, wait, *row);
    if (!queued) return queued.error();
    if (*queued)
      return put(c, fmt::format("Queued for {} ({}): the person is typing there; it goes in as soon as their input "
                                "line is empty.\n",
                                rcClean(row->Name), row->ID));
    return put(c, fmt::format("Sent to {} ({}).\n", rcClean(row->Name), row->ID));
  }
  auto [sid, live] = deskSessPeerSid(pos[0]);
  if (!live) return row.error();
  auto sent =
      xdPeerSend(ctx, sid, "", raw ? text : deskSessEnvelope(e, from, text), "a session through vxm desk session send");
  if (!sent) return sent.error();
  return put(c, fmt::format("{} to claude:{} (pid {}, not a tab here: through its own messaging, no restart).\n",
                            sent->Status == "delivered" ? "Delivered" : "Sent", sid, sent->Pid));
}

std::optional<deskSessAgentInfo> agentOf(const json& row) {
  auto it = row.find("agent");
  if (it == row.end() || !it->is_object() || !flag(*it, "events")) return std::nullopt;
  deskSessAgentInfo a;
  a.State = str(*it, "state");
  a.Tokens = num(*it, "tokens");
  a.Ms = num(*it, "ms");
  a.Seq = num(*it, "seq");
  if (auto ask = it->find("ask"); ask != it->end() && ask->is_object()) {
    a.Asking = true;
    a.AskTool = str(*ask, "tool");
    a.AskText = str(*ask, "text");
  }
  return a;
}

// Whether a turn started since `before`: a busy state, or an idle one whose turn time, tokens or
// event count moved.
bool deskSessTaken(const base::Context& ctx, const std::string& id, const deskSessAgentInfo& before,
                   std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (auto now = deskSessAgent(id)) {
      if (now->State != "idle" && now->State != "starting" && now->State != "setup") return true;
      if (now->Ms != before.Ms || now->Tokens != before.Tokens || now->Seq != before.Seq) return true;
    }
    if (ctx.waitFor(100ms)) return false;
  }
  return false;
}

std::string askWhat(const deskSessAgentInfo& a) {
  std::string t;
  for (const auto& w : base::fields(a.AskText)) t += (t.empty() ? "" : " ") + w;
  if (t == "{}") t.clear();
  t = firstRunes(t, 120);
  if (!a.AskTool.empty() && !t.empty()) return " (" + a.AskTool + ": " + t + ")";
  if (!a.AskTool.empty()) return " (" + a.AskTool + ")";
  if (!t.empty()) return " (" + t + ")";
  return "";
}

}  // namespace

std::string deskSess::key() const { return Sid.empty() ? std::string() : sessKey(Provider, Sid); }

ojson deskSess::json() const {
  ojson j;
  j["id"] = ID;
  j["provider"] = Provider;
  if (!Sid.empty()) j["sid"] = Sid;
  j["name"] = Name;
  if (!Title.empty()) j["title"] = Title;
  j["state"] = State;
  if (!Cwd.empty()) j["cwd"] = Cwd;
  if (!Parent.empty()) j["parent"] = Parent;
  if (!Project.empty()) j["project"] = Project;
  return j;
}

deskSessEnv deskSessEnvOf(const client& c) { return {deskStateDir(c), plat::homeDir()}; }

base::Error deskNotServing(const base::Error& err) {
  if (!xdEnabled())
    return base::newError("agent sessions are off on this computer: vxm xd on, then restart Vexmoor Desktop");
  return base::errorf("Vexmoor Desktop is not serving agent tabs here (is it open?): {}", err);
}

base::Result<std::vector<deskSess>> deskSessList(const deskSessEnv& e) {
  json reply;
  if (base::Error err = xdCall(&reply, 5s, json{{"op", "list"}})) return std::unexpected(deskNotServing(err));
  auto names = deskSessNames(e.stateDir);
  auto parents = loadSessParents(e.stateDir);
  std::vector<deskSess> rows;
  auto it = reply.find("sessions");
  if (it == reply.end() || !it->is_array()) return rows;
  rows.reserve(it->size());
  for (const auto& s : *it) {
    if (!s.is_object()) continue;
    deskSess r{.ID = str(s, "id"),
               .Provider = str(s, "provider"),
               .Sid = str(s, "sid"),
               .Name = str(s, "title"),
               .State = str(s, "state"),
               .Cwd = str(s, "cwd")};
    r.Project = str(s, "project");
    if (r.Project.empty() && !flag(s, "project_set") && !r.Cwd.empty()) r.Project = projectOfCwd(r.Cwd, e.home);
    if (std::string key = r.key(); !key.empty()) {
      if (auto n = names.find(key); n != names.end() && !n->second.empty()) {
        r.Title = r.Name;
        r.Name = n->second;
        if (r.Title == r.Name) r.Title.clear();
      }
      if (auto p = parents.find(key); p != parents.end()) r.Parent = p->second.parent;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

base::Result<deskSess> deskSessPick(const std::vector<deskSess>& rows, const std::string& typed) {
  const std::string text(base::trimSpace(typed));
  if (text.empty()) return std::unexpected(base::newError("which session? give tN, PROVIDER:SID or its name"));
  const std::string low = base::lower(text);
  std::function<bool(const deskSess&)> prefix = [](const deskSess&) { return false; };
  if (size_t colon = text.find(':'); colon != std::string::npos && text.size() - colon - 1 > 5) {
    std::string p = text.substr(0, colon), id = text.substr(colon + 1);
    prefix = [p, id](const deskSess& r) { return r.Provider == p && base::hasPrefix(r.Sid, id); };
  } else if (text.size() > 5) {
    prefix = [&text](const deskSess& r) { return !r.Sid.empty() && base::hasPrefix(r.Sid, text); };
  }
  struct stage {
    const char* word;
    std::function<bool(const deskSess&)> fits;
  };
  const stage stages[] = {
      {"names", [&](const deskSess& r) { return r.ID == text || (!r.Sid.empty() && r.key() == text); }},
      {"matches", prefix},
      {"names",
       [&](const deskSess& r) {
         return base::lower(r.Name) == low || (!r.Title.empty() && base::lower(r.Title) == low);
       }},
      {"matches", [&](const deskSess& r) { return base::lower(r.Name).find(low) != std::string::npos; }},
  };
  for (const auto& s : stages) {
    std::vector<const deskSess*> found;
    for (const auto& r : rows)
      if (s.fits(r)) found.push_back(&r);
    if (found.empty()) continue;
    if (found.size() == 1) return *found[0];
    const deskSess* running = nullptr;
    int nRunning = 0;
    for (auto* r : found)
      if (r->State == "running") {
        running = r;
        nRunning++;
      }
    if (nRunning == 1) return *running;
    std::string list;
    for (auto* r : found) list += (list.empty() ? "" : ", ") + r->ID + " " + base::quote(r->Name) + " " + r->State;
    return std::unexpected(base::errorf("{} {} more than one session: {}", base::quote(typed), s.word, list));
  }
  return std::unexpected(base::errorf("no session {} in Vexmoor Desktop (vxm desk session ls)", base::quote(typed)));
}

base::Result<deskSess> deskSessFind(const deskSessEnv& e, const std::string& text) {
  auto rows = deskSessList(e);
  if (!rows) return std::unexpected(rows.error());
  return deskSessPick(*rows, text);
}

std::string deskSessEnvelope(const deskSessEnv& e, const std::string& from, const std::string& text) {
  std::string sender = from;
  if (sender.empty()) {
    std::string self = parentFromEnv();
    if (self.empty()) {
      sender = "a script";
    } else {
      auto names = deskSessNames(e.stateDir);
      auto it = names.find(self);
      sender = it != names.end() && !it->second.empty() ? it->second + " (" + self + ")" : self;
    }
  }
  return "[vxm desk session send, from " + sender + "] " + text;
}

std::optional<deskSessAgentInfo> deskSessAgent(const std::string& id) {
  json reply;
  if (xdCall(&reply, 5s, json{{"op", "list"}})) return std::nullopt;
  auto it = reply.find("sessions");
  if (it == reply.end() || !it->is_array()) return std::nullopt;
  for (const auto& r : *it)
    if (r.is_object() && str(r, "id") == id) return agentOf(r);
  return std::nullopt;
}

base::Result<bool> deskSessType(const base::Context& ctx, const std::string& text, std::chrono::milliseconds wait,
                                const deskSess& row) {
  if (row.State == "exited")
    if (base::Error err = xdCall(nullptr, 15s, json{{"op", "resume"}, {"id", row.ID}}))
      return std::unexpected(base::errorf("{} has ended and did not start again: {}", row.ID, err));
  auto deadline = std::chrono::steady_clock::now() + wait;
  int retyped = 0;
  base::Error last;
  for (;;) {
    auto before = deskSessAgent(row.ID);
    json reply;
    base::Error err = xdCall(&reply, 30s, json{{"op", "input"}, {"id", row.ID}, {"cmd", "send"}, {"text", text}});
    if (!err) {
      std::string how = str(reply, "id");
      if (how == "queued") return true;
      if (how == "submitted") return false;
      // Typed, but not recorded as submitted: an idle program that shows no turn within 15 s
      // dropped it, so it goes in again (twice more at most). A session whose turns this host
      // cannot see is typed once: a second copy could not be told from a lost one.
      if (before && (before->State == "idle" || before->State == "starting") && retyped < 2 &&
          !deskSessTaken(ctx, row.ID, *before, 15s)) {
        if (ctx.done()) return std::unexpected(ctx.err());
        retyped++;
        continue;
      }
      return false;
    }
    bool again = base::hasPrefix(err.text(), "busy") || err.text().find("not running") != std::string::npos;
    if (again && std::chrono::steady_clock::now() < deadline) {
      if (ctx.waitFor(2s)) return std::unexpected(ctx.err());
      continue;
    }
    last = err;
    break;
  }
  const std::string open = "busy: a permission prompt is open";
  if (base::hasPrefix(last.text(), open + ";"))
    if (auto now = deskSessAgent(row.ID); now && now->Asking)
      return std::unexpected(base::newError(open + askWhat(*now) + last.text().substr(open.size())));
  return std::unexpected(last);
}

base::Error deskSessionCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  const std::string w = args.empty() ? std::string() : args[0];
  const args_t rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  const deskSessEnv e = deskSessEnvOf(c);
  if (w.empty() || w == "-h" || w == "--help" || w == "help") return put(c, kHelp);
  if (w == "ls" || w == "list") return listCmd(c, e, rest);
  if (w == "new" || w == "start") return newCmd(c, ctx, e, rest);
  if (w == "send") return sendCmd(c, ctx, e, rest);
  if (w == "pin" || w == "name") return prefCmd(c, e, w, rest);
  if (w == "promote") return promoteCmd(c, e, rest);
  if (w == "account") return accountCmd(c, e, rest);
  return base::errorf("unknown: vxm desk session {}\n{}", w, kHelp);
}

}  // namespace vxm
