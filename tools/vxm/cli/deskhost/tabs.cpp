// The tab registry, the tab rows the app gets, the 1 s tick and the session list.
#include <filesystem>

#include "base/crypto.h"
#include "base/text.h"
#include "agents/record.h"
#include "deskhost/host.h"

namespace vxm {

namespace {

// Whole seconds, as used for a tab's Started and Last.
int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Milliseconds from the same wall clock; tickPass() compares them with lastOut, so both must stay
// in this unit.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- rows

ojson deskTab::row() {
  std::lock_guard lk(mu);
  return rowLocked();
}

// The caller holds the tab's mu. Empty strings, false flags and zero numbers passed through the
// guards are left out of the row, so a reader must take a missing key as its empty value. Keys
// such as title, state and live are set even when empty or false.
ojson deskTab::rowLocked() const {
  ojson r;
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) r[k] = v;
  };
  auto optFlag = [&](const char* k, bool v) {
    if (v) r[k] = true;
  };
  r["tab"] = ID;
  r["kind"] = Kind;
  opt("provider", Provider);
  r["title"] = Title;
  opt("sid", Sid);
  opt("cwd", Cwd);
  r["state"] = State;
  r["last"] = Last;
  r["started"] = Started;
  if (Exit) r["exit"] = *Exit;
  r["live"] = Live;
  if (Ms) r["open_ms"] = Ms;
  if (Pane) {
    ojson pane;
    pane["open"] = Pane->open;
    if (Pane->frac != 0) pane["frac"] = Pane->frac;
    if (Pane->ctab != 0) pane["ctab"] = Pane->ctab;
    r["pane"] = std::move(pane);
  }
  opt("parent", Parent);
  r["strip"] = Strip;
  r["readonly"] = ReadOnly;
  opt("where", Where);
  optFlag("mirror", Mirror);
  opt("why", Why);
  opt("need", Need);
  opt("model", Model);
  opt("mode", Mode);
  optFlag("noask", NoAsk);
  optFlag("remote", Remote);
  optFlag("mode_tab", ModeTab);
  if (Allowed) r["noask_allowed"] = Allowed;
  opt("account", Account);
  opt("acct_note", AcctNote);
  optFlag("signin", SignIn);
  optFlag("acct_moved", AcctMoved);
  // The key is written in both cases: null says there is no sign, unlike the optional keys above,
  // which just go missing.
  if (auto box = Sign.load()) r["sign"] = *box;
  else r["sign"] = nullptr;
  opt("want", Want);
  return r;
}

// row() takes the tab's mu, so a caller must let go of it first. An absent select leaves the key
// out, which is different from sending false.
void deskHost::sendTab(const std::shared_ptr<deskTab>& t, std::optional<bool> select) {
  ojson m;
  m["t"] = "h.tab";
  m["tab"] = t->row();
  if (select) m["select"] = *select;
  send(std::move(m));
}

// ---- the registry

std::shared_ptr<deskTab> deskHost::newTab(const std::string& kind, const std::string& provider,
                                          const std::string& title, const std::string& sid, const std::string& cwd) {
  // No other thread can reach the tab until it is in the map, so its fields are filled without its
  // own lock.
  auto t = std::make_shared<deskTab>();
  t->Kind = kind;
  t->Provider = provider;
  t->Title = title;
  t->Sid = sid;
  t->Cwd = cwd;
  t->State = "starting";
  t->Started = t->Last = nowSec();
  std::lock_guard lk(mu);
  // The id is counted up and stored under one hold of the registry lock, so two threads opening
  // tabs at once get different ids.
  t->ID = ++nextTab;
  tabs[t->ID] = t;
  return t;
}

std::shared_ptr<deskTab> deskHost::tab(int id) {
  std::lock_guard lk(mu);
  auto it = tabs.find(id);
  return it == tabs.end() ? nullptr : it->second;
}

// Hands out a copy, so callers can lock single tabs or send without holding the registry lock. A
// tab closed in the meantime stays valid through its shared_ptr, though tab() no longer finds it.
std::vector<std::shared_ptr<deskTab>> deskHost::tabList() {
  std::lock_guard lk(mu);
  std::vector<std::shared_ptr<deskTab>> out;
  out.reserve(tabs.size());
  for (auto& [id, t] : tabs) out.push_back(t);  // the map keeps the ids in order
  return out;
}

// Goes by ascending id, so with two agent tabs on the same session the older one is returned;
// nullptr if there is none.
std::shared_ptr<deskTab> deskHost::tabFor(const std::string& provider, const std::string& sid) {
  for (auto& t : tabList()) {
    std::lock_guard lk(t->mu);
    if (t->Kind == "agent" && t->Provider == provider && t->Sid == sid) return t;
  }
  return nullptr;
}

void deskHost::closeTab(int id) {
  std::shared_ptr<deskTab> t;
  {
    // The tab leaves the registry first. A second close of the same id then finds nothing and
    // returns, so the steps below run once per tab.
    std::lock_guard lk(mu);
    auto it = tabs.find(id);
    if (it == tabs.end()) return;
    t = it->second;
    tabs.erase(it);
  }
  kidEnd("t" + std::to_string(id));
  std::shared_ptr<ptyProc> p;
  {
    // Only the pointer is fetched under the lock; Close() runs without it, so it can't hold up a
    // thread that needs the tab's mu.
    std::lock_guard lk(t->mu);
    p = t->p;
  }
  if (p) p->Close();
  {
    // The id enters gone and the message is written under one hold of outMu, so other code that
    // takes outMu sees both or neither.
    std::lock_guard lk(outMu);
    gone.insert(id);
    ojson m;
    m["t"] = "h.tab.gone";
    m["tab"] = id;
    (void)out->write(deskLine(m) + "\n");
  }
  saveTabs();
}

// ---- the tick

void deskHost::tickPass(int64_t pass) {
  (void)pass;  // binding agent tabs to their sessions every fifth pass arrives with the agent tabs
  int64_t now = nowMs();
  for (auto& t : tabList()) {
    bool changed = false;
    {
      std::unique_lock lk(t->mu);
      if (!t->p) continue;
      // Output 2499 ms ago still counts as working; at 2500 ms the tab turns idle.
      std::string state = now - t->lastOut.load() < 2500 ? "working" : "idle";
      std::string need;
      if (t->ag) {
        // The record reads the screen through the tab's lock: it is asked without it.
        auto ag = t->ag;
        lk.unlock();
        auto [s, ask] = ag->State(xdClock::now());
        lk.lock();
        // The lock was open while the record was asked, so the process may have gone since; the
        // check has to be made again.
        if (!t->p) continue;
        if (s == "ask" || s == "setup") {
          state = "waiting";
          need = needLine(ask);
        }
      }
      // Need is compared too: a second question while the tab is still waiting must reach the app.
      // A tab that stops waiting gets an empty need, which drops the key from its row.
      if (state != t->State || need != t->Need) {
        t->State = state;
        t->Need = need;
        changed = true;
      }
    }
    // Sent after the block above has released the tab's mu, which row() takes again.
    if (changed) sendTab(t);
  }
}

void deskHost::tick() {
  for (int64_t pass = 1;; pass++) {
    // The wait comes first, so the first pass runs a second after the start, and the time a pass
    // takes adds to the interval.
    if (ctx.waitFor(std::chrono::seconds(1))) return;
    ptyOrphanSweep();
    tickPass(pass);
  }
}

// ---- the session list

// ---- small pieces

std::string needLine(const std::optional<xdAsk>& ask) {
  static const std::string fallback = "it asks a question or wants your OK";
  if (!ask) return fallback;
  std::string text;
  for (const auto& w : base::fields(ask->Text)) {
    if (!text.empty()) text.push_back(' ');
    text += w;
  }
  const std::string& tool = ask->Tool;
  std::string line;
  // Tool "Bash" with text "ls -la" gives "allow Bash: ls -la". The text stands alone for setup
  // steps, plans and asks without a tool, and only there can the line come out empty and need the
  // fallback.
  if (tool.rfind("setup:", 0) == 0 || tool == "ExitPlanMode" || tool.empty()) line = text;
  else if (tool == "AskUserQuestion" || tool == "question") line = "answer: " + text;
  else line = "allow " + tool + ": " + text;
  if (line.empty()) return fallback;
  size_t i = 0, runes = 0;
  // Cuts after 140 code points, not bytes, so a multibyte character isn't split. A zero length
  // still moves one byte on, which keeps the loop from standing still.
  while (i < line.size() && runes < 140) {
    auto [cp, len] = base::decodeRune(std::string_view(line).substr(i));
    i += len ? len : 1;
    runes++;
  }
  line.resize(i);
  return line;
}

bool samePath(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  auto ra = std::filesystem::canonical(a, ea);
  auto rb = std::filesystem::canonical(b, eb);
  // canonical() follows links but fails for a path that doesn't exist. If either side fails, only
  // the spelling is compared: "a/./b" equals "a/b", but a link and its target differ.
  if (!ea && !eb) return ra == rb;
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

std::string newUUID() {
  std::string b = base::randomBytes(16);
  // Marks the random bytes as a version 4 UUID: byte 6 gets the high digit 4 (0xAB becomes 0x4B)
  // and byte 8 the top bits 10 (0xFF becomes 0xBF).
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; i++) {
    // Dashes before these bytes give the usual 8-4-4-4-12 groups, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[static_cast<unsigned char>(b[i]) >> 4]);
    out.push_back(hex[static_cast<unsigned char>(b[i]) & 15]);
  }
  return out;
}

}  // namespace vxm
