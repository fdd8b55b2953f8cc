// The clients of the pane socket: `vxm attention`, and the calls the browser tools make.
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "agents/hook.h"
#include "agents/record.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "deskhost/links.h"
#include "panes/panes.h"
#include "plat/fd.h"
#include "plat/net.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "mcp.h"
#include "wire.h"

namespace vxm {

namespace {

// Turns a request for the person's attention into one JSON line on the desktop host's pane socket
// and turns the lines that come back into a printed reply or an error. The command parses its
// arguments into a paneAsk and hands it to paneAttention, which connects, writes, then reads until
// an answer settles the request. paneShow uses the same socket but reports nothing back. Both take
// the desk tab from the environment.
constexpr const char* kAttentionUsage =
    "usage: vxm attention [--no-wait] [--timeout SECS] TEXT\n"
    "  Asks the person to look: the browser pane glows with TEXT and a Done button, a notification, the app's "
    "badge, a phone push.\n"
    "  Waits for Done (or for the page to move past the sign-in) and prints one reply line.\n";

/// How long past its own time limit a waiting client still waits for the host's answer.
constexpr auto kPaneGraceS = std::chrono::seconds(15);

constexpr const char* kAttentionShort = "usage: vxm attention [--no-wait] [--timeout SECS] TEXT";

// Reads a plain decimal number; empty text, a sign, any other character or more than 18 digits
// gives 0. Eighteen digits stay below the int64_t maximum, so the sum cannot overflow. "42" goes
// 0, 4, 42.
int64_t wholeOr0(const std::string& s) {
  if (s.empty() || s.size() > 18) return 0;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
  }
  return v;
}

int64_t deskTabNow() { return wholeOr0(plat::getEnv("VEXMOOR_DESK_TAB")); }

/// The error line of a command: printed after "vxm: ", exit 1.
commandResult fail(client& c, const std::string& text) {
  (void)c.stderr_->write("vxm: " + text + "\n");
  return {1, {}};
}

// Options may stand before, between or after the words, and the remaining words are joined with
// single blanks: "sign" "in" becomes "sign in". Help returns at once, before anything is sent.
commandResult attentionCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  paneAsk ask;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--no-wait") {
      ask.wait = false;
    } else if (a == "--timeout" && i + 1 < args.size()) {
      ask.timeout = wholeOr0(args[++i]);
    } else if (a.rfind("--timeout=", 0) == 0) {
      ask.timeout = wholeOr0(a.substr(10));
    } else if (a == "-h" || a == "--help") {
      (void)c.stdout_->write(kAttentionUsage);
      return {0, {}};
    } else {
      words.push_back(a);
    }
  }
  std::string joined;
  for (auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  // Trimming first makes a text of blanks count as none, so it ends in the short usage line
  // without touching the socket.
  ask.text = std::string(base::trimSpace(joined));
  if (ask.text.empty()) return fail(c, kAttentionShort);
  auto answer = paneAttention(ask, ctx);
  if (!answer) return fail(c, answer.error().text());
  (void)c.stdout_->write(*answer + "\n");
  return {0, {}};
}

// A string member comes back without quotes, any other value as its JSON text (7 gives "7"), and a
// missing key or a non-object gives an empty string.
std::string member(const nlohmann::json& j, const char* k) {
  if (!j.is_object()) return {};
  auto it = j.find(k);
  if (it == j.end()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

std::string paneSockPath() {
  std::string env = plat::getEnv("VEXMOOR_PANE_SOCK");
  return env.empty() ? xdSockPath("pane.sock") : env;
}

base::Result<std::string> paneAttention(const paneAsk& ask, const base::Context& ctx) {
  paneReq r;
  r.Op = "attention";
  r.Tab = deskTabNow();
  r.CTab = ask.ctab;
  r.Text = ask.text;
  r.Wait = ask.wait;
  r.Timeout = ask.timeout;
  r.Where = ask.where;
  r.Rect = ask.rect;
  r.NoPush = xdHookForeign();
  auto fd = plat::unixConnect(paneSockPath(), 1000);
  if (!fd)
    return std::unexpected(
        base::newError("Vexmoor Desktop is not running here (no pane socket); attention needs its browser pane"));
  (void)plat::setNonBlocking(fd->get(), true);
  if (base::Error err = paneWriteLine(fd->get(), paneReqLine(r))) return std::unexpected(err);
  // A host that stops answering must not hold the agent past its own limit: the host's timer
  // answers at T s, and this one gives up a while after, in the host's words.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(ask.timeout) + kPaneGraceS;
  std::string buf;
  for (;;) {
    // -1 stands for no limit and stays when the ask doesn't wait or has no positive timeout.
    int limitMs = -1;
    if (ask.wait && ask.timeout > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
      // The floor of 0 matters: a deadline already passed would otherwise give a negative number,
      // which reads as no limit.
      limitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
    }
    auto line = paneReadLine(fd->get(), buf, 1 << 20, limitMs, ctx.fd());
    // Ctrl-C or SIGTERM: the connection closes as this returns, and the host takes the banner
    // down with the same words.
    if (!line && ctx.done()) return std::unexpected(base::newError("the agent stopped waiting"));
    // Checked after cancellation and before the general failure, so that each way of ending keeps
    // its own message.
    if (!line && limitMs >= 0 && std::chrono::steady_clock::now() >= giveUp)
      return std::unexpected(base::newError("no answer in " + std::to_string(ask.timeout) + " s"));
    if (!line) return std::unexpected(base::newError("the desktop app went away before an answer"));
    nlohmann::json j = base::jsonParse(*line).value_or(nlohmann::json::object());
    auto ok = j.is_object() ? j.find("ok") : j.end();
    // The host's own timeout arrives here too: {"ok":false,"id":"a1","error":"no answer in 1 s"}
    // becomes that error text.
    if (!j.is_object() || ok == j.end() || !ok->is_boolean() || !ok->get<bool>())
      return std::unexpected(base::newError(member(j, "error")));
    if (!ask.wait) return "asked: " + member(j, "id");
    // A waiting ask first gets {"ok":true,"id":"a1"}, which has no reply, so the loop reads on
    // until a line carries one.
    if (auto it = j.find("reply"); it != j.end() && it->is_string()) return it->get<std::string>();
  }
}

// Best effort: with either number 0, no host or a failed write it returns silently. Otherwise it
// waits up to 3 seconds for one answer line and ignores it.
void paneShow(int64_t ctab) {
  int64_t tab = deskTabNow();
  if (tab == 0 || ctab == 0) return;
  auto fd = plat::unixConnect(paneSockPath(), 1000);
  if (!fd) return;
  (void)plat::setNonBlocking(fd->get(), true);
  paneReq r;
  r.Op = "show";
  r.Tab = tab;
  r.CTab = ctab;
  if (paneWriteLine(fd->get(), paneReqLine(r))) return;
  std::string buf;
  (void)paneReadLine(fd->get(), buf, 1 << 16, 3000, -1);
}

commandSet panesCommands() {
  commandSet set{.rows = {{{"attention"}, attentionCmd}}, .usage = {{"attention", kAttentionUsage}}};
  // Rows and usage are merged together, so each added command keeps its help text.
  for (commandSet more : {mcpCommands(), browserMCPCommands()}) {
    set.rows.insert(set.rows.end(), more.rows.begin(), more.rows.end());
    set.usage.insert(set.usage.end(), more.usage.begin(), more.usage.end());
  }
  return set;
}

}  // namespace vxm
