// A tab that shows, read only, a Claude conversation that already runs in another terminal:
// the readable text of its transcript, refreshed while it grows, and the other program's
// state, until that program ends.
#include <filesystem>
#include <fstream>

#include "agents/live.h"
#include "agents/peers.h"
#include "agents/transcript.h"
#include "base/codec.h"
#include "base/text.h"
#include "deskhost/host.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

// Tested before each transcript line is rendered, so the text can pass 4 MiB by what one line
// adds; lines after that are not shown.
constexpr size_t kMirrorMax = 4 << 20;

// Any status other than these two, an empty one included, counts as idle.
std::string stateOf(const claudeProc& p) {
  if (p.Status == "busy") return "working";
  if (p.Status == "waiting") return "waiting";
  return "idle";
}

std::string holderWhere(const claudeProc& p) {
  if (!p.Distro.empty()) return "another terminal (WSL " + p.Distro + ") on this computer";
  return "another terminal on this computer";
}

// A terminal's lines: every line feed with its carriage return, and no other control. A
// transcript holds whatever a tool printed; its escapes are for the terminal it ran in, never
// for the app's (a clipboard write, a title, a bell).
std::string onScreen(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // Works on characters, not bytes. The controls 0x80 to 0x9F arrive as two bytes in UTF-8, and
    // the same byte values occur inside ordinary characters, such as the 0x80 in an ellipsis, so a
    // byte filter would break text. A carriage return is dropped here and comes back with its line
    // feed, so "\r\n" does not double.
    auto [cp, n] = base::decodeRune(s);
    if (n == 0) break;
    if (cp == '\n') out += "\r\n";
    else if (cp == '\t') out += '\t';
    else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
    } else if (cp == base::kRuneError && n == 1) {
      // A length of 1 marks a byte that is not valid UTF-8; it is replaced, not copied. A real
      // U+FFFD in the text is three bytes long and takes the branch below.
      base::appendRune(out, base::kRuneError);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// A size of -1 stands for a file that could not be measured. The watcher skips such a stamp and
// leaves the last text on screen.
struct fileStamp {
  int64_t size = -1;
  std::filesystem::file_time_type at{};
  bool operator==(const fileStamp&) const = default;
};

fileStamp stampOf(const std::string& path) {
  std::error_code ec;
  fileStamp s;
  auto n = std::filesystem::file_size(path, ec);
  if (ec) return s;
  s.size = static_cast<int64_t>(n);
  s.at = std::filesystem::last_write_time(path, ec);
  return s;
}

}  // namespace

// The conversation as a person reads it: their turns in bold, the replies, the tools used.
std::string mirrorText(const std::string& provider, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string out;
  for (std::string line; std::getline(in, line) && out.size() < kMirrorMax;) {
    for (const xdEvent& e : xdParseLine(provider, line)) {
      if (e.T == "user") out += "\x1b[1m> " + onScreen(e.Text) + "\x1b[0m\r\n\r\n";
      else if (e.T == "assistant") out += onScreen(e.Text) + "\r\n\r\n";
      else if (e.T == "tool")
        out += "  \xe2\x80\xa2 " + onScreen(e.Name + (e.Text.empty() ? "" : " " + e.Text)) + "\r\n";
    }
  }
  if (out.empty()) return "";
  // Resets the style, clears the screen and the scrollback and moves the cursor home, so the
  // complete text sent each time replaces the earlier one instead of following it.
  return "\x1b[0m\x1b[2J\x1b[3J\x1b[H" + out;
}

// The agent is created under the lock, so callers at the same moment share one, and only the call
// that made it wires it, after the lock is released. The agent is told idle for waiting, although
// the tab keeps waiting as its own state.
void deskHost::mirrorAgent(const std::shared_ptr<deskTab>& t, const std::string& state) {
  std::shared_ptr<xdAgent> ag;
  bool made = false;
  {
    std::lock_guard lk(t->mu);
    if (!t->ag) {
      t->ag = newXDAgent(t->Provider, t->Sid, t->Cwd, "");
      made = true;
    }
    ag = t->ag;
  }
  if (made) wireAgent(t, ag);
  ag->setState(state == "waiting" ? "idle" : state);
}

void deskHost::mirrorShow(const std::shared_ptr<deskTab>& t, const std::string& transcript) {
  std::string provider;
  {
    std::lock_guard lk(t->mu);
    provider = t->Provider;
  }
  std::string text = mirrorText(provider, transcript);
  // An unreadable transcript, or one with nothing to show yet, must not wipe what the tab already
  // displays.
  if (text.empty()) return;
  {
    std::lock_guard lk(t->mu);
    // The text is the whole conversation, so the ring starts afresh; appending would store a full
    // copy for every refresh.
    t->ring = replayRing{};
    t->ring.append(text);
  }
  ojson m;
  m["t"] = "h.tab.out";
  m["tab"] = t->ID;
  m["b64"] = base::encodeBase64(text);
  send(std::move(m));
}

void deskHost::claudeMirror(const std::shared_ptr<deskTab>& t, const std::string& transcript, const claudeProc& p) {
  std::string state = stateOf(p);
  {
    std::lock_guard lk(t->mu);
    t->ReadOnly = true;
    t->Mirror = true;
    t->Live = false;
    t->Where = p.Distro.empty() ? "" : "WSL " + p.Distro;
    t->State = state;
    t->Why.clear();
  }
  mirrorAgent(t, state);
  // Each start takes a new number. A watcher left from an earlier start finds that its own no
  // longer matches and ends without touching the tab.
  int64_t gen = t->mirrorGen.fetch_add(1) + 1;
  // Stamped before the text is read: if the file grows in between, the next pass sees a difference
  // and shows it again. The other way round, that growth could go unnoticed.
  fileStamp seen = stampOf(transcript);
  mirrorShow(t, transcript);
  sendTab(t);
  ojson lock;
  lock["t"] = "h.tab.lock";
  lock["tab"] = t->ID;
  lock["holder"] = ojson{{"pid", p.Pid}, {"where", holderWhere(p)}, {"server", false}};
  send(std::move(lock));
  saveTabs();

  tasks.go([this, t, transcript, gen, seen, sid = p.Sid](const base::Context&) mutable {
    for (int pass = 1;; pass++) {
      if (ctx.waitFor(1500ms)) return;
      {
        std::lock_guard lk(t->mu);
        // Returning here leaves the tab as its new owner set it. Only the break further down leads
        // to the "exited" part.
        if (t->mirrorGen.load() != gen || !t->Mirror || t->p) return;
      }
      if (!tab(t->ID)) return;
      if (fileStamp now = stampOf(transcript); now.size >= 0 && !(now == seen)) {
        seen = now;
        mirrorShow(t, transcript);
      }
      // The transcript is checked on every pass, about each 1.5 seconds, the other process only on
      // every third, about each 4.5 seconds.
      if (pass % 3 != 0) continue;
      auto live = claudeLiveFor(sid);
      if (!live) break;
      std::string state = stateOf(*live);
      bool changed;
      {
        std::lock_guard lk(t->mu);
        changed = t->State != state;
        t->State = state;
      }
      if (changed) {
        mirrorAgent(t, state);
        sendTab(t);
      }
    }
    {
      std::lock_guard lk(t->mu);
      // The lock was not held while the process was looked up, so another mirror may have started
      // since; its state must not be overwritten with "exited".
      if (t->mirrorGen.load() != gen) return;
      t->Mirror = false;
      t->ReadOnly = false;
      t->State = "exited";
      t->Why = "It stopped in the other terminal. Open it again to continue it here.";
    }
    mirrorAgent(t, "exited");
    sendTab(t);
    ojson m;
    m["t"] = "h.tab.lock";
    m["tab"] = t->ID;
    m["done"] = true;
    send(std::move(m));
    saveTabs();
  });
}

// One h.tab.peersent goes out in every case, with either err or status and pid. The tab's fields
// are copied under its lock, which is released before the text is sent to the other session.
void deskHost::peerSend(int id, const std::string& text) {
  ojson m;
  m["t"] = "h.tab.peersent";
  m["tab"] = id;
  std::string sid;
  bool mirror = false;
  if (auto t = tab(id)) {
    std::lock_guard lk(t->mu);
    mirror = t->Mirror;
    sid = t->Sid;
  }
  if (!mirror || sid.empty()) {
    m["err"] = "This tab is not showing a session that runs elsewhere.";
  } else if (auto sent = xdPeerSend(ctx, sid, "", text, "the person at this computer (Vexmoor Desktop)")) {
    m["status"] = sent->Status;
    m["pid"] = sent->Pid;
  } else {
    m["err"] = sent.error().text();
  }
  send(std::move(m));
}

}  // namespace vxm
