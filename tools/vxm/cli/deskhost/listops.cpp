// What the person does to a session from the app's list: pin, rename, archive, collapse,
// close and delete; the preferences the app brings from the account's other devices; and
// `vxm desk parent`. The files behind them are the sessions folder's.
#include <chrono>
#include <filesystem>

#include "agents/sessfile.h"
#include "base/text.h"
#include "core/procs.h"
#include "deskhost/deskhost.h"
#include "deskhost/host.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "sessions/facts.h"

namespace vxm {

namespace {

namespace fs = std::filesystem;

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The preference fields to stamp as edited here. Pin and archive stamp both fields, because
// turning one on takes the session out of the other. Kinds that match nothing, such as delete,
// give an empty list.
std::vector<std::string> stampedFields(const std::string& kind) {
  if (kind == "h.sess.pin" || kind == "h.sess.archive") return {"pin", "archived"};
  if (kind == "h.sess.rename") return {"name"};
  if (kind == "h.sess.collapse") return {"collapsed"};
  return {};
}

// Removes every copy of the key and does nothing when it is absent, so callers can drop first and
// then add without making duplicates.
void dropKey(std::vector<std::string>& v, const std::string& key) { std::erase(v, key); }

std::string providerLabel(const std::string& provider) {
  if (provider == "claude") return "Claude";
  if (provider == "codex") return "Codex";
  if (provider == "grok") return "Grok";
  if (provider == "agy") return "Antigravity";
  if (provider == "gemini") return "Gemini";
  return provider;
}

// Makes a device name fit for a dialog: runs of blanks become one space, and the cut at 80 counts
// runes, not bytes, so a multi-byte character is not split.
std::string deviceShown(const std::string& where) {
  std::string d;
  for (const auto& w : base::fields(where)) d += (d.empty() ? "" : " ") + w;
  size_t i = 0, runes = 0;
  while (i < d.size() && runes < 80) {
    // The step is at least one byte, so the loop ends even if the decoder reports a length of
    // zero.
    i += std::max<size_t>(1, base::decodeRune(std::string_view(d).substr(i)).second);
    runes++;
  }
  return d.substr(0, i);
}

const char* const kTrashLine = "It goes to the Trash, so you can still get it back from there.";

// A person's operation is always answered with the list, also when it looks as before (a tab
// without a transcript that closed leaves the list the app last got).
void answerSessions(deskHost& h) {
  // Held over both building and sending, as in rebuildSessions, so an older list cannot go out
  // after a newer one. Building locks each tab's mu in turn, so the caller must hold none of them.
  std::lock_guard lk(h.rebuildMu);
  h.sendSessions(h.sessionsWithTabs(), 0, true);
}

}  // namespace

// Checks the session, stamps the edit, changes the stored preferences and answers with the list.
// When a change fails, the error goes out first and the list still follows, so the app gets the
// state that is really stored.
void deskHost::sessOp(const std::string& kind, const nlohmann::json& msg) {
  std::string provider = msgStr(msg, "provider"), sid = msgStr(msg, "sid");
  if (!validSess(provider, sid)) {
    sendError("no such session");
    return;
  }
  std::string key = sessKey(provider, sid);
  bool on = msgFlag(msg, "on");
  std::string account = accountNow();
  // The stamp stays even when the change below fails: the person did act here.
  noteLocalEdit(stateDir, account, key, stampedFields(kind));
  base::Error err;
  if (kind == "h.sess.pin") {
    err = editSessPrefs(stateDir, account, [&](sessPrefSet& s) {
      // Dropping first makes a second pin a move to the front: with pins a, b, pinning b gives b,
      // a. Turning a pin off stops after the drop and leaves the archive as it is.
      dropKey(s.pins, key);
      if (!on) return;
      s.pins.insert(s.pins.begin(), key);
      dropKey(s.archived, key);
    });
  } else if (kind == "h.sess.archive") {
    err = editSessPrefs(stateDir, account, [&](sessPrefSet& s) {
      dropKey(s.archived, key);
      if (!on) return;
      s.archived.push_back(key);
      dropKey(s.pins, key);
    });
  } else if (kind == "h.sess.collapse") {
    err = editSessPrefs(stateDir, account, [&](sessPrefSet& s) {
      dropKey(s.collapsed, key);
      if (on) s.collapsed.push_back(key);
    });
  } else if (kind == "h.sess.rename") {
    std::string name = cleanSessName(msgStr(msg, "name"));
    err = editSessPrefs(stateDir, account, [&](sessPrefSet& s) {
      // A name that is empty after cleaning removes the person's name for the session instead of
      // storing an empty one.
      if (name.empty()) s.names.erase(key);
      else s.names[key] = name;
    });
  } else if (kind == "h.sess.delete") {
    auto done = sessDelete(provider, sid, msgStr(msg, "title"), msgStr(msg, "where"));
    // Three results are told apart: true is deleted, false means the person said no, and an error
    // is reported below. A no sends only h.declined with the key and skips the list, since nothing
    // changed.
    if (done && !*done) {
      ojson m;
      m["t"] = "h.declined";
      m["id"] = key;
      send(std::move(m));
      return;
    }
    if (!done) err = done.error();
  }
  if (err) sendError(err.text());
  answerSessions(*this);
}

// Asks, closes the tab, moves the transcript to the Trash, then clears the preferences, in that
// order. A failed move returns early, with the tab already closed and the pin, archive mark and
// name still stored.
base::Result<bool> deskHost::sessDelete(const std::string& provider, const std::string& sid, const std::string& title,
                                        const std::string& where) {
  std::string file = sessionFileOf(home, provider, sid);
  std::shared_ptr<deskTab> tabOf;
  for (auto& t : tabList()) {
    std::lock_guard lk(t->mu);
    if (t->Kind == "agent" && t->Provider == provider && t->Sid == sid) tabOf = t;
  }
  // Either one is enough to go on: a tab may have no transcript yet, and a transcript may have no
  // tab.
  if (file.empty() && !tabOf) return std::unexpected(base::newError("that session is already gone"));
  std::string name = title.empty() ? "this session" : "\u201c" + title + "\u201d";
  std::string text = "Delete " + name + "?\n\n" + kTrashLine;
  if (tabOf) text += "\n\nIts tab closes first.";
  std::string device = where;
  // When the app names no device, the record of a moved session does: one moved to "laptop" has
  // that in its `to` field.
  if (device.empty()) {
    auto closed = loadDeskClosed(stateDir);
    if (auto it = closed.find(sessKey(provider, sid)); it != closed.end()) device = it->second.to;
  }
  device = deviceShown(device);
  if (!device.empty())
    text = "Delete this computer's copy of " + name + "?\n\nIt also runs on " + device + ". Only the copy here goes. " +
           kTrashLine + " The one on " + device + " keeps running and stays in your list.";
  // Set last so that it replaces the texts above: without a file nothing goes to the Trash, and
  // they would promise that it does.
  if (file.empty()) text = "Close " + name + "? It has no saved transcript yet, so only its tab goes.";
  if (!choose("Delete " + providerLabel(provider) + " session", text, "", "")) return false;
  if (tabOf) closeTab(tabOf->ID);
  if (!file.empty())
    if (base::Error e = moveToTrash(file)) return std::unexpected(base::newError("could not delete it: " + e.text()));
  std::string key = sessKey(provider, sid);
  base::Error e = editSessPrefs(stateDir, accountNow(), [&](sessPrefSet& s) {
    dropKey(s.pins, key);
    dropKey(s.archived, key);
    s.names.erase(key);
  });
  if (e) return std::unexpected(e);
  return true;
}

// Closes the tabs of a session that has no program running. One running tab refuses the whole
// request, and as ids are only gathered in the loop, no other tab has been closed by then.
void deskHost::sessClose(const std::string& provider, const std::string& sid) {
  if (!validSess(provider, sid)) {
    sendError("no such session");
    return;
  }
  std::vector<int> closing;
  for (auto& t : tabList()) {
    std::lock_guard lk(t->mu);
    if (t->Kind != "agent" || t->Provider != provider || t->Sid != sid) continue;
    if (t->p) {
      sendError("it is running: End it first");
      return;
    }
    closing.push_back(t->ID);
  }
  // Done after the loop, when no tab's mu is held any more.
  for (int id : closing) closeTab(id);
  std::string key = sessKey(provider, sid);
  int64_t at = nowSec();
  // Replaces any earlier record for the key. `to` stays empty, which sets a plain close apart from
  // a move to another device.
  editDeskClosed(stateDir, [&](deskClosed& all) { all[key] = {.at = at}; });
  answerSessions(*this);
}

void deskHost::sessSynced(const nlohmann::json& msg) {
  auto it = msg.find("sessions");
  if (it == msg.end() || !it->is_object()) return;
  // Rebuilds only when setSynced returns true, and rebuildSessions then sends the list only if its
  // text differs from the last one sent.
  if (setSynced(stateDir, accountNow(), *it, nowMs())) rebuildSessions();
}

// ---- vxm desk parent

base::Error deskParentCmd(const client& c, const std::vector<std::string>& args) {
  if (args.size() < 2) return base::newError("usage: vxm desk parent PROVIDER:CHILD_ID PROVIDER:PARENT_ID|- [how]");
  std::string parent = args[1];
  if (parent == "-") {
    parent = parentFromEnv();
    if (parent.empty())
      return base::newError("no parent here: VEXMOOR_PARENT_SESSION and CLAUDE_CODE_SESSION_ID are unset");
  }
  // The optional third argument says how the link came about. "cli" is the default here, while
  // links recorded from a tab carry "tab".
  std::string how = args.size() > 2 ? args[2] : "cli";
  return recordParent(deskStateDir(c), args[0], parent, how);
}

}  // namespace vxm
