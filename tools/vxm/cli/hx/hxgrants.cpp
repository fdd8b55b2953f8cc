// Which desktop chats may run commands on this computer, and in which folder: the grants, the
// automatic grants of shared projects, the chats the person switched off, and the "h.hx."
// messages that manage them.
#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "core/version.h"
#include "deskhost/host.h"
#include "hosttools/hosttools.h"
#include "hxcmd.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"

namespace vxm {

namespace {

// Cut in two so that a reason can stand in brackets between the parts.
const char* const kOffFirst = "not run: Run commands is off for this chat on this computer";
const char* const kOffRest =
    ". Nothing ran. The person turns it on with the Run commands switch above the message box; do not ask them to "
    "paste commands.";

// The answer for a call refused because the switch is off. hxAsk looks for the "off" flag to
// decide whether the state is sent again, so other errors must not carry it.
nlohmann::json offResult(const std::string& reason) {
  std::string first = kOffFirst;
  if (!reason.empty()) first += " (" + reason + ")";
  return {{"ok", false}, {"off", true}, {"not_run", true}, {"error", first + kOffRest}};
}

std::string grantsFile(deskHost& h) { return h.stateDir + "/hx-grants.json"; }
// Holds two lists of chat ids: "auto" for grants made without a question in shared projects, "off"
// for chats the person switched off. The folders themselves are in the grants file.
std::string autoFile(deskHost& h) { return h.stateDir + "/hx-auto.json"; }

// Reads both files once; under the state's lock.
void loadLocked(deskHost& h, hxState& s) {
  if (s.loaded) return;
  // Set before reading, so a file that is absent or damaged is not tried again; from here on the
  // state in memory counts and the files follow it.
  s.loaded = true;
  if (auto d = base::readFile(grantsFile(h))) {
    if (auto j = base::jsonParse(*d); j && j->is_object())
      for (auto it = j->begin(); it != j->end(); ++it)
        if (it.value().is_string()) s.grants[it.key()] = it.value().get<std::string>();
  }
  if (auto d = base::readFile(autoFile(h))) {
    if (auto j = base::jsonParse(*d); j && j->is_object()) {
      // A key that is absent or is no array leaves its set empty, which is also how saveAutoLocked
      // writes an empty set.
      for (const char* key : {"auto", "off"}) {
        auto it = j->find(key);
        if (it == j->end() || !it->is_array()) continue;
        for (const auto& v : *it)
          if (v.is_string()) (std::string(key) == "auto" ? s.autos : s.offs).insert(v.get<std::string>());
      }
    }
  }
}

// Call with s.mu held: it guards the map, and also the one temporary name that every save uses.
// The whole map is written beside the old file and renamed over it. A failure is not reported: the
// old file stays while the change lives on in memory.
void saveGrantsLocked(deskHost& h, hxState& s) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : s.grants) j[k] = v;
  if (plat::makeFolders(h.stateDir, 0700)) return;
  std::string path = grantsFile(h), tmp = path + ".tmp";
  (void)plat::removeFile(tmp);
  {
    // Exclusive creation fails when the name exists, which is why a leftover temporary file is
    // removed first. With noFollow a link at that name is not written through.
    auto fd = plat::openFd(
        tmp, plat::oflags::write | plat::oflags::create | plat::oflags::exclusive | plat::oflags::noFollow, 0600);
    if (!fd) return;
    // Returns before the rename, so a half-written file does not replace the good one.
    if (plat::writeAll(fd->get(), j.dump(1) + "\n").err) return;
  }
  (void)plat::renamePath(tmp, path);
}

// Call with s.mu held. Empty sets are left out, so with both empty the file is just {}.
void saveAutoLocked(deskHost& h, hxState& s) {
  nlohmann::json j = nlohmann::json::object();
  if (!s.autos.empty()) j["auto"] = std::vector<std::string>(s.autos.begin(), s.autos.end());
  if (!s.offs.empty()) j["off"] = std::vector<std::string>(s.offs.begin(), s.offs.end());
  if (plat::makeFolders(h.stateDir, 0700)) return;
  (void)base::writeFileAtomic(autoFile(h), j.dump(1) + "\n", 0600);
}

// The common part of each grant reply; callers add the folder, the error or the flags.
ojson grantMsg(const std::string& sid, bool on) {
  ojson m;
  m["t"] = "h.hx.grant";
  m["sid"] = sid;
  m["on"] = on;
  return m;
}

void sendGrantError(deskHost& h, const std::string& sid, const std::string& err) {
  ojson m = grantMsg(sid, false);
  m["error"] = err;
  h.send(std::move(m));
}

base::Error makeFolder(const std::string& folder) {
  if (auto e = plat::makeFolders(folder, 0755)) return base::errorf("mkdir {}: {}", folder, e.text());
  return {};
}

}  // namespace

// From 1 to 120 letters, digits, dots, underscores or dashes. The cast matters: isalnum is
// undefined for a negative char, which a byte above 127 can be.
bool hxChatIDOK(std::string_view id) {
  if (id.empty() || id.size() > 120) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

// Works out the folder as a full, cleaned path or says why it cannot; it creates nothing. With
// home /home/u, "~/a/../b" gives /home/u/b, and an empty folder with the name demo gives
// /home/u/Vexmoor/demo.
base::Result<std::string> hxFolder(const std::string& folderIn, const std::string& name, const std::string& home) {
  // The system reads a name only up to a NUL: the folder checked would not be the one used.
  if (!pathTextOK(folderIn))
    return std::unexpected(base::newError("a folder's name holds no NUL: give the folder again"));
  std::string f(folderIn);
  size_t b = f.find_first_not_of(" \t\r\n\v\f");
  f = b == std::string::npos ? std::string() : f.substr(b, f.find_last_not_of(" \t\r\n\v\f") - b + 1);
  if (f.empty()) {
    // The chat's name becomes one folder element: a name that would step out of ~/Vexmoor (or
    // into a sub-folder) is refused rather than resolved.
    std::string n = name.empty() ? "chat" : name;
    if (n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\0') != std::string::npos)
      return std::unexpected(base::newError("the chat's name cannot be a folder name: give the folder in full"));
    f = home + "/Vexmoor/" + n;
  } else if (f == "~") {
    f = home;
  } else if (f.starts_with("~/")) {
    f = home + "/" + f.substr(2);
  }
  // Forms such as "~other/x" are not expanded above, so they end here with the relative paths.
  if (!f.starts_with("/")) return std::unexpected(base::newError("the folder must be a full path (or start with ~/)"));
  return hxCleanDir(f);
}

// The line the person sees when asked about a call. A search shows its pattern, else its path,
// else ".", so a bare list reads "list ."; a tool not known here shows its name alone.
std::string hxDescribe(const nlohmann::json& call) {
  std::string tool = str(call, "tool");
  if (tool == "run") return "$ " + str(call, "command");
  if (tool == "list" || tool == "glob" || tool == "grep") {
    std::string p = str(call, "pattern");
    if (p.empty()) p = str(call, "path");
    return tool + " " + (p.empty() ? "." : p);
  }
  if (tool == "read" || tool == "edit" || tool == "write") return tool + " " + str(call, "path");
  return tool;
}

// Made on first use; call_once lets the reader and the tasks ask at the same time and get the same
// state. It starts empty, and loadLocked fills it.
hxState& hxOf(deskHost& h) {
  std::call_once(h.hxOnce, [&h] { h.hx = std::make_shared<hxState>(); });
  return *h.hx;
}

// Takes the settings as they are now. A flag that is absent or is no boolean counts as false,
// which leads to a question or a refusal, not to a silent run.
hxNoAsk hxNoAskOf(deskHost& h) {
  ojson n = h.noAskNow();
  hxNoAsk a;
  auto flag = [&](const char* k) { return n.contains(k) && n[k].is_boolean() && n[k].get<bool>(); };
  a.commands = flag("commands");
  a.projects = flag("projects");
  a.projectsSet = flag("projects_set");
  a.owner = flag("owner");
  if (n.contains("why") && n["why"].is_string()) a.why = n["why"].get<std::string>();
  return a;
}

// Takes s.mu itself; code that already holds it calls saveGrantsLocked instead.
void hxSave(deskHost& h) {
  auto& s = hxOf(h);
  std::lock_guard lk(s.mu);
  saveGrantsLocked(h, s);
}

void hxSaveAuto(deskHost& h) {
  auto& s = hxOf(h);
  std::lock_guard lk(s.mu);
  saveAutoLocked(h, s);
}

void hxSendState(deskHost& h) {
  hxNoAsk na = hxNoAskOf(h);
  auto& s = hxOf(h);
  ojson m;
  m["t"] = "h.hx.state";
  {
    std::lock_guard lk(s.mu);
    // Loads first, so the lists are right even if nothing has read the files yet. They are copied
    // under the lock, and the message goes out after it is released.
    loadLocked(h, s);
    ojson g = ojson::object();
    for (const auto& [k, v] : s.grants) g[k] = v;
    m["grants"] = std::move(g);
    m["auto"] = std::vector<std::string>(s.autos.begin(), s.autos.end());
    m["offs"] = std::vector<std::string>(s.offs.begin(), s.offs.end());
  }
  m["os"] = std::string(kHxSystem);
  m["home"] = h.home;
  m["max_timeout"] = 3600;
  m["vxm"] = buildID;
  m["projects"] = na.projects;
  m["noask"] = na.commands;
  m["name"] = hxComputerName();
  h.send(std::move(m));
}

namespace {

// Handles the person's switch: off removes the grant at once, on stores one after a question,
// unless the no-ask setting covers the chat. A bad chat id gets no reply.
void allow(deskHost& h, const nlohmann::json& msg, const hxNoAsk& na) {
  auto& s = hxOf(h);
  std::string sid = msgStr(msg, "sid");
  if (!hxChatIDOK(sid)) return;
  bool group = hxGroupChat(sid);
  if (!msgFlag(msg, "on")) {
    // An off is remembered only where a later call could be let through without a question: in
    // group chats and under the no-ask setting. Elsewhere removing the grant is enough.
    bool record = group || na.commands;
    {
      std::lock_guard lk(s.mu);
      s.grants.erase(sid);
      saveGrantsLocked(h, s);
      if (record) {
        s.autos.erase(sid);
        s.offs.insert(sid);
        saveAutoLocked(h, s);
      }
    }
    ojson m = grantMsg(sid, false);
    m["off"] = record;
    h.send(std::move(m));
    return;
  }
  auto folder = hxFolder(msgStr(msg, "cwd"), msgStr(msg, "name"), h.home);
  if (!folder) return sendGrantError(h, sid, folder.error().text());
  // A group chat gets the question even when the no-ask setting is on.
  bool noask = !group && na.commands;
  if (!noask) {
    std::string text =
        group ? "Allow this group chat's agent to run commands on this computer when you ask it?\n\nProject folder: " +
                    *folder +
                    "\n\nOnly messages you send can start a command, and only on this computer: never on anyone "
                    "else's computer, and never for someone else's ask. Commands run with your permissions: install "
                    "tools, build, and use USB devices (such as flashing a board). Each one shows here with its output "
                    "and a Stop button; the others in the chat see one line per command, never its output. You can "
                    "turn this off at any time."
              : "Allow this chat to run commands on this computer?\n\nProject folder: " + *folder +
                    "\n\nVexmoor will run commands and change files with your permissions: install tools, build, and "
                    "use USB devices (such as flashing a board). Each command shows in the chat with its output and a "
                    "Stop button. You can turn this off at any time.";
    // Waits for the person with s.mu not held, so other chats' calls and stops go on meanwhile.
    if (!h.choose("Run commands on this computer?", text, "", "")) return sendGrantError(h, sid, "not allowed");
  }
  // Before the grant is stored, so a folder that cannot be made leaves no grant behind.
  if (auto e = makeFolder(*folder)) return sendGrantError(h, sid, e.text());
  {
    std::lock_guard lk(s.mu);
    s.grants[sid] = *folder;
    saveGrantsLocked(h, s);
    // The + makes both erases run, where || would skip the second after a hit. The file is written
    // only if one of them removed something.
    if (s.autos.erase(sid) + s.offs.erase(sid)) saveAutoLocked(h, s);
  }
  ojson m = grantMsg(sid, true);
  m["cwd"] = *folder;
  if (noask) m["noask"] = true;
  h.send(std::move(m));
  hxSyncGranted(h, sid, *folder, msgStr(msg, "repo"));
}

// Hands a chat's grant to another id, replacing what that id had. With no grant under the old id
// nothing happens and no reply is sent.
void move(deskHost& h, const nlohmann::json& msg) {
  auto& s = hxOf(h);
  std::string from = msgStr(msg, "from"), to = msgStr(msg, "to");
  if (!hxChatIDOK(from) || !hxChatIDOK(to)) return;
  std::string folder;
  {
    std::lock_guard lk(s.mu);
    auto it = s.grants.find(from);
    if (it == s.grants.end()) return;
    // Copied first, because the erase below destroys the string the iterator points to.
    folder = it->second;
    s.grants.erase(it);
    s.grants[to] = folder;
    saveGrantsLocked(h, s);
  }
  ojson m = grantMsg(to, true);
  m["cwd"] = folder;
  h.send(std::move(m));
}

// Grants or refuses a group chat without a grant.
hxAskOutcome askProject(deskHost& h, const std::string& sid, const nlohmann::json& msg, const hxNoAsk& na) {
  // Without the auto flag on the message no grant is made here, whatever the settings say.
  if (!msgFlag(msg, "auto")) return {std::nullopt, offResult("")};
  auto& s = hxOf(h);
  if (!na.projects) {
    std::string why = "Run commands in shared projects is off in Accounts";
    // The setting was chosen but something holds it back, so the given reason replaces the plain
    // "is off".
    if (na.projectsSet && !na.why.empty()) why = "Run commands in shared projects is not in force here: " + na.why;
    return {std::nullopt, offResult(why)};
  }
  {
    std::lock_guard lk(s.mu);
    // The person's own off for this chat outranks the setting for shared projects.
    if (s.offs.count(sid)) return {std::nullopt, offResult("the person switched it off for this chat")};
  }
  auto folder = hxFolder(msgStr(msg, "cwd"), msgStr(msg, "name"), h.home);
  if (!folder) return {std::nullopt, hostErr(folder.error())};
  if (auto e = makeFolder(*folder)) return {std::nullopt, hostErr(e)};
  {
    std::lock_guard lk(s.mu);
    s.grants[sid] = *folder;
    // Marks the grant as automatic, which lets hxLine take it back when the setting for shared
    // projects ends.
    s.autos.insert(sid);
    saveGrantsLocked(h, s);
    saveAutoLocked(h, s);
  }
  ojson m = grantMsg(sid, true);
  m["cwd"] = *folder;
  m["auto"] = true;
  h.send(std::move(m));
  return {*folder, {}};
}

}  // namespace

// Decides whether a call may run. A set folder in the outcome means yes, and where; otherwise
// result is the answer for the chat. Group chats are settled by askProject and are not asked about
// here; other chats go by the no-ask setting or by the person's choice.
hxAskOutcome hxAsk(deskHost& h, const std::string& sid, const nlohmann::json& call, const nlohmann::json& msg) {
  hxNoAsk na = hxNoAskOf(h);
  auto& s = hxOf(h);
  // Runs as its own task, so the refusal does not wait for the state to be gathered and sent.
  auto stateLater = [&h] { h.tasks.go([&h](const base::Context&) { hxSendState(h); }); };
  if (hxChatIDOK(sid) && hxGroupChat(sid)) {
    hxAskOutcome out = askProject(h, sid, msg, na);
    if (!out.folder && out.result.value("off", false)) stateLater();
    return out;
  }
  // A message without the ask flag gets the same answer as a switched-off chat: no question is put
  // to the person.
  if (!hxChatIDOK(sid) || !msgFlag(msg, "ask")) {
    stateLater();
    return {std::nullopt, offResult("")};
  }
  auto folder = hxFolder(msgStr(msg, "cwd"), msgStr(msg, "name"), h.home);
  if (!folder) return {std::nullopt, hostErr(folder.error())};
  bool off;
  {
    std::lock_guard lk(s.mu);
    off = s.offs.count(sid) > 0;
  }
  // Keeps the folder as the chat's grant and tells the page. It returns an error result if the
  // folder cannot be made, in which case nothing is stored, and nullopt when all went well.
  auto store = [&](bool noask) -> std::optional<nlohmann::json> {
    if (auto e = makeFolder(*folder)) return hostErr(e);
    {
      std::lock_guard lk(s.mu);
      s.grants[sid] = *folder;
      saveGrantsLocked(h, s);
    }
    ojson m = grantMsg(sid, true);
    m["cwd"] = *folder;
    if (noask) m["noask"] = true;
    h.send(std::move(m));
    return std::nullopt;
  };
  // A chat that was switched off is asked about even under the no-ask setting.
  if (na.commands && !off) {
    if (auto err = store(true)) return {std::nullopt, *err};
    return {*folder, {}};
  }
  std::string what = hxDescribe(call);
  if (what.size() > 1200) what = what.substr(0, 1200) + " ...";
  int pick = h.chooseOf(
      "Run this on this computer?",
      "Vexmoor wants to run this on this computer:\n\n" + what + "\n\nFolder: " + *folder +
          "\n\nAllow for this chat: this command and the chat's next ones run without asking again. They run with "
          "your permissions (install tools, build, use USB devices), each shows in the chat with its output and a "
          "Stop button, and you can turn it off above the message box.\nAllow once: only this command.\nDon't allow: "
          "nothing runs, and Vexmoor is told.",
      {"Allow for this chat", "Allow once", "Don't allow"});
  if (pick == 0) {
    if (auto err = store(false)) return {std::nullopt, *err};
    return {*folder, {}};
  }
  // Nothing is stored or announced, so this yes covers the present call alone.
  if (pick == 1) return {*folder, {}};
  // Every value but 0 and 1 ends here as a no.
  return {std::nullopt,
          {{"ok", false},
           {"declined", true},
           {"error",
            "the person chose Don't allow: nothing ran. Do not run it another way; say what you would need and ask "
            "what they want instead."}}};
}

// Answers a call line that could not be parsed by finding its id in the raw text, so the call ends
// with an error instead of staying open. Without an id there is nothing to answer to, and the line
// is dropped.
void hxUnreadableLine(deskHost& h, std::string_view line) {
  auto id = tooLongCallID(line);
  if (!id) return;
  ojson m;
  m["t"] = "h.hx.done";
  m["id"] = *id;
  m["result"] = {{"ok", false},
                 {"error",
                  "the call could not be read (it is no valid JSON; is its text UTF-8?) and was not run; nothing was "
                  "written"}};
  h.send(std::move(m));
}

// Entry point for the "h.hx." messages. Stops are handled here; the rest runs in a task, which
// first brings the grants up to date with the settings and then calls the handler for its kind.
void hxLine(deskHost& h, const std::string& kind, const nlohmann::json& msg) {
  // Stop is applied on the reader, in line order, so it never waits behind a long call.
  if (kind == "h.hx.stop") {
    auto& s = hxOf(h);
    std::lock_guard lk(s.mu);
    auto it = s.runs.find(msgStr(msg, "id"));
    if (it != s.runs.end()) {
      // Set before the cancel, so code woken by it already finds the flag. An id with no run is
      // ignored.
      it->second->stopped = true;
      it->second->cancel();
    }
    return;
  }
  std::shared_ptr<hxRun> run;
  // Done on the reader, before the task starts, so that a stop on the very next line can find the
  // run.
  if (kind == "h.hx.call") run = hxRegisterCall(h, msg);
  // The message, kind and run are copied because the task can outlive this call; h is held by
  // reference and must outlive the task.
  h.tasks.go([&h, kind, msg, run](const base::Context&) {
    hxNoAsk na = hxNoAskOf(h);
    auto& s = hxOf(h);
    bool pruned = false;
    {
      std::lock_guard lk(s.mu);
      loadLocked(h, s);
      // When shared projects are no longer allowed, the automatic grants go and those the person
      // gave stay. Being signed out is the exception and keeps them. It is recognised by its exact
      // text, so this string must change together with the one that sets it.
      if (na.why != "sign in to Vexmoor Desktop first" && !na.projects && !s.autos.empty()) {
        for (const auto& id : s.autos) s.grants.erase(id);
        s.autos.clear();
        saveGrantsLocked(h, s);
        saveAutoLocked(h, s);
        pruned = true;
      }
    }
    // The hello branch sends the state anyway, so it is not sent twice. The lock is released by
    // now, as the handlers below take it themselves.
    if (pruned && kind != "h.hx.hello") hxSendState(h);
    if (kind == "h.hx.hello") {
      h.hxSaidHello.store(true);
      hxSendState(h);
    } else if (kind == "h.hx.allow") {
      allow(h, msg, na);
    } else if (kind == "h.hx.move") {
      move(h, msg);
    } else if (kind == "h.hx.call") {
      hxCall(h, msg, run);
    } else if (kind == "h.hx.bring") {
      hxBring(h, msg);
    }
  });
}

}  // namespace vxm
