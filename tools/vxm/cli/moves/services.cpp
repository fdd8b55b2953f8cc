// The agent services other devices call on this one: start a session, type into or stop it,
// follow its events, read its last turns. A session lives in a desktop tab ("t…", reached
// through the desk host's socket), in a terminal Vexmoor did not start ("a:…"), or in the
// connector's own broker ("p…") when no desktop app runs here.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/accounts.h"
#include "agents/adopt.h"
#include "agents/events.h"
#include "agents/input.h"
#include "agents/providers.h"
#include "agents/push.h"
#include "agents/record.h"
#include "agents/screens.h"
#include "agents/sessions.h"
#include "agents/sesstitles.h"
#include "agents/stop.h"
#include "agents/transcript.h"
#include "agents/xdcall.h"
#include "base/tasks.h"
#include "base/text.h"
#include "connector/broker.h"
#include "core/client.h"
#include "deskhost/deskhost.h"
#include "deskhost/host.h"
#include "moves/lift.h"
#include "moves/moves.h"
#include "moves_internal.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "sessions/facts.h"
#include "xd/lanes.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

const char kOff[] = "agent sessions across devices are off on this device; turn them on with `vxm xd on`";

// The words for a permission mode that needs the person's OK; empty for one that does not.
std::string modeWords(const std::string& provider, const std::string& mode) {
  // These two modes need an OK only for "claude". Another provider's "auto" falls through to the
  // empty string and starts unasked, while "bypassPermissions" needs an OK whatever the provider.
  if (provider == "claude") {
    if (mode == "auto") return "auto mode (Claude Code decides what to ask)";
    if (mode == "acceptEdits") return "accept file edits without asking";
  }
  if (mode == "bypassPermissions") return "skip all permission prompts";
  return "";
}

// Lower case only, so xdFirstUUID passes over an id written in capitals.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Typing into a broker session's terminal.
class ptyKeys final : public xdTermWriter {
 public:
  // Keeps a bare reference, so the session must outlive the writer. serveInput holds a shared_ptr
  // for as long as it uses one.
  explicit ptyKeys(rcPtySession& s) : s_(s) {}
  base::Error Write(std::string_view b) override {
    auto n = s_.p->Write(b);
    return n ? base::Error() : n.error();
  }

 private:
  rcPtySession& s_;
};

// Push notices wait on the service; they never hold up the session's reader.
base::TaskGroup& pushTasks() {
  // One group for the process, made on first use under a background context, so a notice is not
  // tied to the request or session that raised it.
  static base::TaskGroup tasks{base::Context::background()};
  return tasks;
}

std::string displayName(const std::string& id) {
  const provider* row = providerByID(std::string_view(id));
  return row ? row->Name : id;
}

}  // namespace

// A missing key, a value that is not a string and an empty string all give "", so callers cannot
// tell them apart.
std::string metaText(const rcRequest& req, const char* key) {
  if (!req.meta.is_object()) return "";
  auto it = req.meta.find(key);
  return it != req.meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Zero stands for "no number": a missing key, a wrong type and an out-of-range value all give it.
// The bound sits below 2^53, where a double still holds each whole number exactly, and it keeps
// the cast defined: 1e20 gives 0, and 3.7 is cut to 3.
int64_t metaInt(const rcRequest& req, const char* key) {
  if (!req.meta.is_object()) return 0;
  auto it = req.meta.find(key);
  if (it == req.meta.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  // A number past what an id can be is no id.
  return v >= -9e15 && v <= 9e15 ? static_cast<int64_t>(v) : 0;
}

// An empty error means admitted. The device's own switch is checked first, so with sessions off a
// caller gets kOff and neither later check runs. A device with a non-empty Grant is refused
// whatever the grant holds.
base::Error xdAdmit(rcDaemon& d, const groupDevice& dev, const rcRequest& req) {
  if (!xdEnabled()) return base::newError(kOff);
  if (auto err = d.checkAgent(req)) return err;
  if (!dev.Grant.empty()) return base::newError("this share does not allow that");
  return {};
}

// Tells "the desktop app could not be reached" from an error the app itself gave. Only the first
// lets xdStartSession fall back to the broker.
bool xdNoHost(const base::Error& err) { return base::as<errXDDial>(err) != nullptr; }

// Tries each offset as the start of a 36-byte window: 32 digits in groups of 8, 4, 4, 4 and 12,
// plus 4 dashes. The loop bound keeps s[i++] inside the text. In "a:claude:" followed by a UUID
// the match begins at offset 9; with none, the result is empty.
std::string xdFirstUUID(std::string_view s) {
  static constexpr size_t groups[] = {8, 4, 4, 4, 12};
  for (size_t at = 0; at + 36 <= s.size(); at++) {
    size_t i = at;
    bool fits = true;
    for (size_t g = 0; g < 5 && fits; g++) {
      for (size_t k = 0; k < groups[g] && fits; k++) fits = isHex(s[i++]);
      if (fits && g < 4) fits = s[i++] == '-';
    }
    if (fits) return std::string(s.substr(at, 36));
  }
  return "";
}

// Maps a conversation's UUID to the broker session that runs it. An id that needs no mapping, or
// has no match, comes back unchanged, so the caller's own lookup fails with the id the person
// gave.
std::string xdLiveID(rcDaemon& d, const std::string& id) {
  if (base::hasPrefix(id, "t") || d.broker->get(id)) return id;
  std::string uuid = xdFirstUUID(id);
  if (uuid.empty()) return id;
  // Only a bare UUID or one after a final ":" names a conversation. A UUID in the middle of some
  // other id must not redirect it to a different session.
  if (id != uuid && !base::hasSuffix(id, ":" + uuid)) return id;
  std::string ended;
  for (const auto& s : d.broker->all()) {
    if (!s->agent || s->agent->Sid != uuid || s->id.empty()) continue;
    bool exited;
    {
      std::lock_guard lk(s->mu);
      exited = s->exited;
    }
    std::string state = s->agent->storedState();
    // A running session wins at once. Ended or moved ones are only remembered, and the last of
    // them is used when nothing runs, so a request still reaches a session the broker knows.
    if (!exited && state != "exited" && state != "moved") return s->id;
    ended = s->id;
  }
  return ended.empty() ? id : ended;
}

// Asks the desktop app first and starts the session in the broker only when the app cannot be
// reached. Returns the new session's id from whichever side started it.
base::Result<std::string> xdStartSession(rcDaemon& d, const groupDevice& dev, const rcRequest& req,
                                         const std::string& provider, const std::string& sid, const std::string& cwdIn,
                                         const std::string& model, const std::string& mode, const std::string& cfg,
                                         const std::string& title) {
  if (!providerByID(std::string_view(provider)))
    return std::unexpected(base::errorf("unknown provider {}", base::quote(provider)));
  std::string cwd = cwdIn.empty() ? plat::homeDir() : cwdIn;
  // Empty words mean no OK is needed. With words, a new session needs one; a resumed one (sid set)
  // needs it only when the origin is "agent".
  std::string words = modeWords(provider, mode);
  // A model asking for a looser mode asks the person every time, a resumed session included.
  bool needOK = !words.empty() && (sid.empty() || req.origin == "agent");
  nlohmann::json answer;
  // With an OK pending the call may wait 660 s, since the answer comes from a person; otherwise 20
  // s is enough.
  base::Error err = xdCall(&answer, needOK ? 660s : 20s,
                           {{"op", "start"},
                            {"provider", provider},
                            {"sid", sid},
                            {"cwd", cwd},
                            {"cfg", cfg},
                            {"model", model},
                            {"mode", mode},
                            {"title", title},
                            {"origin", req.origin}});
  if (!err) {
    auto it = answer.find("id");
    if (it != answer.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    return std::unexpected(base::newError("the desktop app did not answer"));
  }
  // The app was reached and refused or failed. Falling back here would start a session it had just
  // turned down, so its error goes back as it is.
  if (!xdNoHost(err)) return std::unexpected(err);
  // The broker has no way to ask the person, so a mode that needs an OK stops here and is not
  // started silently.
  if (needOK)
    return std::unexpected(base::errorf(
        "{} for a new session needs the person's OK in Vexmoor Desktop on this computer, and the app is not open",
        words));

  auto ag = newXDAgent(provider, sid, cwd, cfg);
  ag->Model = model;
  ag->Mode = mode;
  // Both stay empty unless the socket and the hooks file are both there: the file goes into the
  // arguments, the socket path into the environment, and one is no use without the other.
  std::string hookPath, hooks;
  if (provider == "claude") {
    // Without its hooks the session still runs; it only reports less.
    if (auto path = xdHookSock(d)) {
      auto [file, ferr] = xdHooksFile();
      if (!ferr) {
        hookPath = *path;
        hooks = file;
      }
    }
  }
  auto argv = ag->argv(!sid.empty(), hooks);
  if (!argv) return std::unexpected(argv.error());

  rcRequest run = req;
  run.cwd = cwd;
  // A sign-in gets a fixed 40 by 300 screen, whatever size the request carried.
  if (mode == "login") {
    run.title = "Sign in: " + displayName(provider);
    run.rows = 40;
    run.cols = 300;
  } else {
    if (!sid.empty()) run.title = sessionReadableName(deskStateDir(d.c), provider, sid, cwd, xdClaudeRoots(cfg), title);
    else run.title = realSessionTitle(title, provider) ? cleanTitle(title) : displayName(provider);
    // No row count means no size was given, so the columns are replaced along with it.
    if (run.rows == 0) {
      run.rows = 40;
      run.cols = 120;
    }
  }
  // Assigning drops any environment the copied request brought along. The account's and the
  // agent's variables are then added to this fresh list.
  run.Env = {"PATH=" + builtPath()};
  // A program with no sign-in here runs on the person's saved key, as in a desktop tab.
  if (const struct provider* row = providerByID(provider))
    for (auto& e : accountEnv(*row)) run.Env.push_back(e);
  for (auto& e : ag->env(hookPath)) run.Env.push_back(e);
  run.Peer = dev.ID;
  run.PeerName = dev.Name;

  // The record reads its screen from the session, which exists only once it started.
  auto holder = std::make_shared<std::weak_ptr<rcPtySession>>();
  // The callbacks below may run on other threads while this function fills the holder, hence the
  // lock. The holder is weak because the session owns the agent and the agent owns these
  // callbacks; a strong pointer would close the circle and neither would be freed.
  auto holderMu = std::make_shared<std::mutex>();
  ag->screen = [holder, holderMu]() -> std::string {
    std::shared_ptr<rcPtySession> s;
    {
      std::lock_guard lk(*holderMu);
      s = holder->lock();
    }
    if (!s) return "";
    std::lock_guard lk(s->mu);
    return xdReplayTail(s->ring.view(), 8192);
  };
  // Until the holder is filled, after the session is gone, or when it has no grid, the answer is
  // no lines and -1.
  ag->live = [holder, holderMu]() -> xdLines {
    std::shared_ptr<rcPtySession> s;
    {
      std::lock_guard lk(*holderMu);
      s = holder->lock();
    }
    if (!s || !s->grid) return {{}, -1};
    std::lock_guard g(s->gridMu);
    return xdLiveLines(s->grid.get());
  };
  // The notice callback is stored in the agent itself, so a strong capture would keep the agent
  // alive for good.
  std::weak_ptr<xdAgent> weakAg = ag;
  client* c = &d.c;
  // The device's id and name are read once here, so notices carry the values from the session's
  // start.
  rcState st = d.r->st();
  std::string devID = st.Device, devName = st.Name;
  ag->onNotify = [holder, holderMu, weakAg, c, devID, devName](const std::string& kind, const std::string& text) {
    std::shared_ptr<rcPtySession> s;
    {
      std::lock_guard lk(*holderMu);
      s = holder->lock();
    }
    auto a = weakAg.lock();
    if (!s || !a) return;
    xdNotice n{.session = s->id,
               .device = devID,
               .deviceName = devName,
               .sid = a->Sid,
               .title = s->title,
               .kind = kind,
               .text = text,
               .provider = a->Provider,
               .folder = a->Cwd};
    (void)pushTasks().go([c, n](const base::Context&) { xdPush(c, n); });
  };
  // The callbacks must be set before this call, since the agent can use them as soon as the
  // program runs. Until the holder is filled just after it they find no session: the screen is
  // empty and a notice is dropped.
  auto started = d.broker->start(*argv, run, ag);
  if (!started) return std::unexpected(started.error());
  {
    std::lock_guard lk(*holderMu);
    *holder = *started;
  }
  d.writeActive();
  return (*started)->id;
}

namespace {

void serveInput(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req) {
  auto end = d.begin(dev, req.id + " " + req.cmd, true, req);
  // Ends the activity begun above on each way out. It refers to `end`, so it must be declared
  // after it and be destroyed first.
  struct ender {
    std::function<void(int64_t, int64_t)>& f;
    ~ender() { f(0, 0); }
  } endOnReturn{end};
  std::string text = metaText(req, "text"), ask = metaText(req, "ask");
  // Handled before xdLiveID, so the id reaches xdAdoptSend just as it was sent.
  if (base::hasPrefix(req.id, "a:")) {
    reply(xdAdoptSend(d.ctx, req.id, req.cmd, text, dev.Name));
    return;
  }
  std::string id = xdLiveID(d, req.id);
  if (base::hasPrefix(id, "t")) {
    nlohmann::json answer;
    base::Error err = xdCall(
        &answer, 30s,
        {{"op", "input"}, {"id", id}, {"cmd", req.cmd}, {"text", text}, {"ask", ask}, {"req", metaInt(req, "req")}});
    if (xdNoHost(err)) err = base::newError("the desktop app is not running on this device");
    // The plain reply goes first; the line with the id follows only if the reply went through and
    // the app answered with an id.
    if (!reply(err)) return;
    auto it = answer.find("id");
    if (it != answer.end() && it->is_string() && !it->get<std::string>().empty())
      (void)writeJSONLine(conn, nlohmann::ordered_json{{"ok", true}, {"id", it->get<std::string>()}});
    return;
  }
  auto s = d.broker->get(id);
  // A broker session without an agent is a plain terminal and gets the same answer as an unknown
  // id.
  if (!s || !s->agent) {
    reply(base::errorf("no agent session {} on this device", base::quote(id)));
    return;
  }
  ptyKeys keys(*s);
  // Stop comes before the exited check, so stopping a session that has already ended is left to
  // xdStop and is not refused as "not running".
  if (req.cmd == "stop") {
    reply(xdStopBroker(*s) ? base::Error() : base::newError("the session did not stop"));
    return;
  }
  bool exited;
  {
    std::lock_guard lk(s->mu);
    exited = s->exited;
  }
  if (exited) {
    reply(base::newError("the session is not running"));
    return;
  }
  reply(xdInput(*s->agent, keys, req.cmd, text, ask, metaInt(req, "req")));
}

void serveEvents(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req) {
  auto end = d.begin(dev, req.id + " events", false, req);
  struct ender {
    std::function<void(int64_t, int64_t)>& f;
    ~ender() { f(0, 0); }
  } endOnReturn{end};
  if (base::hasPrefix(req.id, "t")) {
    auto link = xdDial(5s, {{"op", "events"},
                            {"id", req.id},
                            {"since", req.since},
                            {"tail", req.tail},
                            {"before", req.before},
                            {"follow", req.follow}});
    if (!link) {
      reply(base::newError("the desktop app is not running on this device"));
      return;
    }
    xdLink& x = **link;
    // A followed session can be quiet for a long time, and a time limit left on the link would cut
    // the stream.
    x.noLimit();
    base::Chan<int> inputEnded{1};
    // Carries bytes from the peer to the app while the loop below carries them back. When the peer
    // leaves, shutting the link down wakes the loop's blocked read, which would otherwise wait for
    // the next event.
    std::jthread input([&] {
      std::string buf(32768, '\0');
      for (;;) {
        auto n = conn.read(std::span<char>(buf.data(), buf.size()));
        if (!n || *n == 0 || x.writeAll(std::string_view(buf.data(), *n))) break;
      }
      plat::shutdownBoth(x.fd());
      inputEnded.close();
    });
    std::string buf(32768, '\0');
    for (;;) {
      auto n = x.read(std::span<char>(buf.data(), buf.size()));
      if (!n || *n == 0 || conn.write(std::string_view(buf.data(), *n))) break;
    }
    // This must come before the join: the input thread may still be blocked reading from the peer,
    // and the join would wait on it. The thread uses locals of this block, so it has to finish
    // before they go.
    rcEndStream(conn, inputEnded);
    input.join();
    return;
  }
  // A shared pointer, so the agent stays alive for the whole stream even if the broker lets its
  // session go.
  std::shared_ptr<xdAgent> ag;
  if (base::hasPrefix(req.id, "a:")) {
    ag = xdAdoptAgent(req.id);
  } else if (auto s = d.broker->get(req.id)) {
    ag = s->agent;
  }
  if (!ag) {
    reply(base::errorf("no agent session {} on this device", base::quote(req.id)));
    return;
  }
  // The peer's side only ends the stream: what it sends is read and dropped.
  std::atomic<bool> over{false};
  xdStreamIO io{
      .write = [&](std::string_view b) { return conn.write(b); },
      .watch =
          [&] {
            std::string buf(4096, '\0');
            while (!over.load()) {
              auto n = conn.read(std::span<char>(buf.data(), buf.size()));
              if (!n || *n == 0) return;
            }
          },
      .unwatch =
          [&] {
            // The flag is set before the close, so the watcher stops whether it is inside a read
            // or between two.
            over.store(true);
            (void)conn.Close();
          },
  };
  xdServeEvents(io, ag, req.since, req.tail, req.before, req.follow);
}

void serveTail(rcDaemon&, noiseConn& conn, const groupDevice&, const rcReplyFn& reply, rcRequest& req) {
  std::string provider = metaText(req, "provider");
  if (!providerByID(std::string_view(provider))) {
    reply(base::errorf("unknown provider {}", base::quote(provider)));
    return;
  }
  nlohmann::json turns;  // null when there are none
  // Stays true for a refused id, no transcript path or a failed read. The reply is still ok, so
  // null turns with missing false mean a transcript that holds no turns yet.
  bool missing = true;
  // The id is checked before a path is made from it.
  if (xdTailSidOK(provider, req.id)) {
    std::string path = newXDAgent(provider, req.id, req.cwd, "")->transcriptPath();
    if (!path.empty()) {
      if (auto got = xdTailTurns(path, 6)) {
        missing = false;
        for (const auto& t : *got) turns.push_back({{"who", t.who}, {"text", t.text}});
      }
    }
  }
  if (reply({}))
    (void)writeJSONLine(conn, nlohmann::ordered_json{{"ok", true}, {"turns", turns}, {"missing", missing}});
}

void serveStart(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req) {
  std::string provider = metaText(req, "provider");
  // The cfg argument is passed empty, so a request cannot set it.
  auto id = xdStartSession(d, dev, req, provider, metaText(req, "sid"), req.cwd, metaText(req, "model"),
                           metaText(req, "mode"), "", metaText(req, "title"));
  if (!id) {
    reply(id.error());
    return;
  }
  // Written only once the session has started. The folder is logged as it was sent, so it is blank
  // when the session runs in the home folder by default.
  d.auditLine("xd-start", dev.ID, dev.Name, "xd", *id + " " + provider + " " + req.cwd, 0, 0, 0);
  if (reply({})) (void)writeJSONLine(conn, nlohmann::ordered_json{{"ok", true}, {"id", *id}});
}

using xdService = void (*)(rcDaemon&, noiseConn&, const groupDevice&, const rcReplyFn&, rcRequest&);

// Puts xdAdmit in front of a service, so the serve functions below it can assume the check has
// passed.
rcHandler admitted(xdService serve) {
  return [serve](rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req) {
    if (auto err = xdAdmit(d, dev, req)) {
      reply(err);
      return;
    }
    serve(d, conn, dev, reply, req);
  };
}

}  // namespace

// Gives xdStop its three means: type into the terminal, wait a while and tell whether the program
// ended, and close the terminal. The session must have an agent, which is used unchecked.
bool xdStopBroker(rcPtySession& s) {
  ptyKeys keys(s);
  return xdStop(
      *s.agent, [&](std::string_view b) { (void)keys.Write(b); },
      [&](std::chrono::milliseconds ms) {
        (void)s.done.recvFor(ms);
        // The receive's result is ignored; only the closed channel says the session ended.
        return s.done.closed();
      },
      [&] { (void)s.p->Close(); });
}

// Stricter than validSess alone: letters, digits, ".", "_" and "-" only, which keeps a "/" out of
// the path looked up from the id.
bool xdTailSidOK(const std::string& provider, const std::string& sid) {
  if (!validSess(provider, sid)) return false;
  for (char c : sid)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

std::map<std::string, rcHandler> movesServices() {
  // The entries wrapped in admitted() run xdAdmit first; the lift and move handlers are given the
  // request directly.
  return {
      {"xd-input", admitted(serveInput)}, {"xd-start", admitted(serveStart)},   {"xd-events", admitted(serveEvents)},
      {"xd-tail", admitted(serveTail)},   {"xd-agents", admitted(serveAgents)}, {"xd-login", admitted(serveLogin)},
      {"lift-export", serveLiftExport},   {"lift-import", serveLiftImport},     {"xd-move-go", serveXDMoveGo},
      {"xd-move", serveXDMove},
  };
}

}  // namespace vxm
