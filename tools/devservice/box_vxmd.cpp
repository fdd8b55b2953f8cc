// The box's side of vxmd1: frames read and written on the raw upgraded socket, and the answer
// to each verb.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "box.h"
#include "plat/fd.h"

namespace devservice {

namespace {

// Bytes that stand for themselves in a header value. Space, newline, '=' and '%' are not among
// them, so an escaped value can neither split the header line nor be mistaken for an escape. The
// unsigned parameter matters: isalnum is undefined for negative values.
bool plain(unsigned char c) {
  return std::isalnum(c) || std::string_view("._~/:,+@-").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte, so "a b=c" becomes "a%20b%3Dc" and a two-byte UTF-8 letter becomes two
// escapes. unescape() is the inverse.
std::string escape(std::string_view v) {
  std::string out;
  for (unsigned char c : v) out += plain(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  return out;
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The socket as the box sees it: buffered reads that start with what the server already read,
// writes that count bytes so a scripted drop cuts the stream at the exact byte.
class Link {
 public:
  // A dropAfter of 0 or less means the stream is not cut by byte count.
  Link(Upgraded& up, int64_t dropAfter) : up_(up), buf_(up.pending), dropAfter_(dropAfter) {}

  bool readable(int timeoutMs) {
    // Bytes already buffered no longer show up in a poll of the socket, so they have to be checked
    // first.
    if (!buf_.empty()) return true;
    int fds[2] = {up_.fd, up_.ctx.fd()};
    // Only result 0, the index of the socket in fds, counts as readable; a timeout or the end of
    // the context gives false.
    return plat::pollReadable(fds, timeoutMs) == 0;
  }

  // Returns the next line without its newline and leaves whatever follows it in the buffer, where
  // bytes() finds the payload. Gives nothing when the stream ends first or when more than 1 MiB
  // has gathered without a newline.
  std::optional<std::string> line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (buf_.size() > (1 << 20) || !more()) return std::nullopt;
    }
  }

  // Takes exactly n bytes or none: if the stream ends early, the part that did arrive stays in the
  // buffer and the caller gets nothing.
  std::optional<std::string> bytes(size_t n) {
    while (buf_.size() < n)
      if (!more()) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // False means the stream is over for the caller, either by a write error or by the scripted
  // drop.
  bool send(const std::string& data) {
    if (cut_) return false;
    std::string_view d = data;
    // With dropAfter 10 and 6 bytes sent, a 6-byte write puts out its first 4 bytes and then cuts.
    // A write that lands exactly on the limit goes out whole, but still cuts and returns false.
    if (dropAfter_ > 0 && sent_ + static_cast<int64_t>(d.size()) >= dropAfter_) {
      d = d.substr(0, static_cast<size_t>(dropAfter_ - sent_));
      plat::writeAll(up_.fd, d);
      cut();
      return false;
    }
    sent_ += static_cast<int64_t>(d.size());
    return !plat::writeAll(up_.fd, d).err;
  }

  void cut() {
    // The flag makes later send() and more() calls fail at once, without touching the socket;
    // bytes already buffered can still be read.
    cut_ = true;
    plat::shutdownBoth(up_.fd);
  }
  bool isCut() const { return cut_; }

 private:
  bool more() {
    if (cut_ || up_.ctx.done()) return false;
    char tmp[65536];
    // The context's descriptor is waited on as well, so that a read with no timeout still ends
    // when the context does.
    int fds[2] = {up_.fd, up_.ctx.fd()};
    if (plat::pollReadable(fds, -1) != 0) return false;
    plat::IoResult r = plat::readSome(up_.fd, tmp);
    // End of stream and a read error are treated alike: there is nothing more to read.
    if (r.n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(r.n));
    return true;
  }

  Upgraded& up_;
  std::string buf_;
  int64_t dropAfter_;
  int64_t sent_ = 0;
  bool cut_ = false;
};

int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is kept as it is: "100%" stays "100%", while "%41" gives 4
// * 16 + 1 = 65, an 'A'.
std::string unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == '%' && i + 2 < v.size() && hexv(v[i + 1]) >= 0 && hexv(v[i + 2]) >= 0) {
      out += static_cast<char>(hexv(v[i + 1]) * 16 + hexv(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Reads one header line, "VERB key=value ...", and then as many payload bytes as its len key says.
// Nothing returned means the stream has ended, also when it ends inside a payload.
std::optional<VFrame> readVFrame(Link& l) {
  auto line = l.line();
  if (!line) return std::nullopt;
  auto words = base::fields(*line);
  // A blank line is a frame with an empty verb, not the end of the stream; serveVxmd() answers it
  // with an error and reads on.
  if (words.empty()) return VFrame{};
  VFrame f;
  f.verb = words[0];
  for (size_t i = 1; i < words.size(); i++) {
    // Split at the first '=', so "k=a=b" is key k with value "a=b". Words without '=' are ignored.
    size_t eq = words[i].find('=');
    if (eq == std::string::npos) continue;
    f.keys.emplace_back(words[i].substr(0, eq), unescape(std::string_view(words[i]).substr(eq + 1)));
  }
  std::string len = f.get("len");
  long long n = 0;
  try {
    // A missing, unreadable or negative len means no payload, and the next line is then read as a
    // new header.
    n = len.empty() ? 0 : std::stoll(len);
  } catch (const std::exception&) {
    n = 0;
  }
  if (n > 0) {
    auto p = l.bytes(static_cast<size_t>(n));
    if (!p) return std::nullopt;
    f.payload = std::move(*p);
  }
  return f;
}

VFrame mk(std::string verb, std::vector<std::pair<std::string, std::string>> keys = {}, std::string payload = {}) {
  return VFrame{std::move(verb), std::move(keys), std::move(payload)};
}

VFrame errFrame(const std::string& code, const std::string& msg) { return mk("ERR", {{"code", code}, {"msg", msg}}); }

// Three decimals with the trailing zeros removed: 2.5 gives "2.5", and 10 goes from "10.000" by
// way of "10." to "10". The point is always there at first, so zeros of the whole part are not
// stripped.
std::string fmtNum(double v) {
  std::string s = fmt::format("{:.3f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Reads the chat without locking, so the caller must hold the world's mutex.
VFrame sessionRow(const BoxChat& c) {
  return mk("SESSION", {{"id", c.id},
                        {"state", c.state},
                        {"last", fmtNum(c.last)},
                        {"name", c.name},
                        {"title", c.title},
                        {"turns", std::to_string(c.turns.size())},
                        {"created", fmtNum(c.created)},
                        {"attached", std::to_string(c.attached)},
                        {"parent", c.parent},
                        {"fork_of", c.forkOf},
                        {"termq", std::to_string(c.termq)}});
}

// One scripted (or, without a script, echoed) turn: its EVENTs as they are sent are also kept
// in the chat's transcript, so a later ATTACH replays them.
void runTurn(Link& l, const std::string& chatID, const std::string& message, bool resume = false) {
  BoxWorld& w = boxWorld();
  std::vector<TurnStep> steps;
  std::vector<std::string> sentText;
  int turnNo = 0;
  // Takes over what a drop step left behind. Clearing running under the lock means a second resume
  // of the same turn finds nothing to do and returns.
  if (resume) {
    std::lock_guard lk(w.mu);
    BoxChat* c = w.find(chatID);
    if (!c || !c->running) return;
    steps = std::move(c->rest);
    // The text sent before the drop is carried on, so a second drop in the same turn still keeps
    // all of it for the next attach.
    sentText = std::move(c->runningText);
    c->rest.clear();
    c->runningText.clear();
    c->running = false;
    turnNo = static_cast<int>(c->turns.size());
  } else {
    std::lock_guard lk(w.mu);
    // A script queued for this chat goes first, then one queued under the empty key, which serves
    // any chat. Each turn uses up one script.
    for (const std::string& key : {chatID, std::string()}) {
      auto it = w.turnScripts.find(key);
      if (it != w.turnScripts.end() && !it->second.empty()) {
        steps = std::move(it->second.front());
        it->second.pop_front();
        break;
      }
    }
    BoxChat* c = w.find(chatID);
    if (c) {
      turnNo = static_cast<int>(c->turns.size()) + 1;
      c->turns.push_back(BoxTurn{turnNo, message, "", ""});
      c->state = "busy";
      c->last = nowSeconds();
    }
  }
  // A resumed turn may have no steps left; it still counts as scripted, or it would get the echo
  // reply added.
  bool scripted = !steps.empty() || resume;
  if (!scripted) {
    // The default box answers every message with a short reply in small pieces, so a first
    // chat shows a streamed turn.
    for (const std::string& piece :
         {std::string("Hello from your dev box. "), std::string("You said: "), message, std::string("\n")}) {
      steps.push_back(TurnStep{"text", {}, piece});
      steps.push_back(TurnStep{"", {}, "", 40});
    }
    steps.push_back(TurnStep{"turn-end", {{"status", "ok"}, {"turn", std::to_string(turnNo)}}});
  }
  // Looks the chat up again on each call, since another stream may add or remove chats between two
  // steps and a kept pointer could dangle. It takes the mutex itself, so it must be called without
  // it.
  auto record = [&](const std::function<void(BoxTurn&)>& fn) {
    std::lock_guard lk(w.mu);
    if (BoxChat* c = w.find(chatID); c && !c->turns.empty()) fn(c->turns.back());
  };
  // Every EVENT is kept with its turn as it goes out, for the replay of a step-wise attach.
  auto sendEvent = [&](const VFrame& ev) {
    // Recorded before sending, so an event whose write fails is still part of the transcript.
    record([&](BoxTurn& t) { t.events.push_back(ev); });
    return l.send(encodeVFrame(ev));
  };
  bool ended = false;
  // A script that writes its own turn-begin (to number turns its way) gets none from the box.
  bool ownBegin = resume || (scripted && std::any_of(steps.begin(), steps.end(),
                                                     [](const TurnStep& s) { return s.kind == "turn-begin"; }));
  if (!ownBegin && !sendEvent(mk("EVENT", {{"kind", "turn-begin"}, {"turn", std::to_string(turnNo)}}, message))) return;
  for (size_t i = 0; i < steps.size(); i++) {
    const TurnStep& s = steps[i];
    if (s.drop) {
      // The turn goes on without the stream: the next re-attach picks it up.
      std::lock_guard lk(w.mu);
      if (BoxChat* c = w.find(chatID)) {
        c->running = true;
        // The rest starts after the drop step: a drop at index 2 of 5 steps leaves steps 3 and 4.
        // The state stays "busy", as the turn is not over.
        c->rest.assign(steps.begin() + long(i) + 1, steps.end());
        c->runningText = sentText;
      }
      l.cut();
      return;
    }
    if (s.sleepMs > 0) {
      // A CANCEL during the pause ends the turn early.
      if (l.readable(s.sleepMs)) {
        auto f = readVFrame(l);
        if (!f) return;
        {
          std::lock_guard lk(w.mu);
          nlohmann::ordered_json j;
          j["verb"] = f->verb;
          w.received.push_back(j);
        }
        if (f->verb == "CANCEL") {
          record([](BoxTurn& t) { t.status = "cancelled"; });
          sendEvent(mk("EVENT", {{"kind", "turn-end"}, {"status", "cancelled"}, {"reason", "cancelled"}}));
          ended = true;
          break;
        }
      }
      // A step with a pause sends no event, even if it names a kind.
      continue;
    }
    if (s.kind.empty()) continue;
    VFrame ev = mk("EVENT", {{"kind", s.kind}}, s.payload);
    for (auto& kv : s.keys) ev.keys.push_back(kv);
    if (s.kind == "text") {
      record([&](BoxTurn& t) { t.reply += s.payload; });
      sentText.push_back(s.payload);
    }
    // The text so far no longer holds, so it is dropped both from the replayed reply and from what
    // a re-attach in mid-turn would get. The recorded events stay.
    if (s.kind == "superseded") {
      record([](BoxTurn& t) { t.reply.clear(); });
      sentText.clear();
    }
    // A turn parked for a deploy replays only what it makes after it resumed.
    if ((s.kind == "turn-begin" && ev.get("resumed") == "deploy") ||
        (s.kind == "turn-end" && ev.get("status") == "paused" && ev.get("reason") == "deploy"))
      sentText.clear();
    // A paused turn-end does not finish the turn: its status stays unset and the steps after it
    // still run.
    if (s.kind == "turn-end" && ev.get("status") != "paused") {
      record([&](BoxTurn& t) { t.status = ev.get("status"); });
      ended = true;
    }
    if (!sendEvent(ev)) return;
    // Steps that a script has after its final turn-end are not played.
    if (ended) break;
  }
  std::lock_guard lk(w.mu);
  if (BoxChat* c = w.find(chatID)) {
    c->state = "idle";
    c->last = nowSeconds();
  }
}

}  // namespace

// The last of several equal keys wins, and def is returned only if the key is absent: a key given
// with an empty value yields the empty string.
std::string VFrame::get(const std::string& key, const std::string& def) const {
  std::string v = def;
  for (auto& [k, val] : keys)
    if (k == key) v = val;
  return v;
}

// A text event with "hi there" becomes "EVENT kind=text len=8", a newline and the 8 raw bytes. The
// payload needs no escaping because its length is known; len is left out when there is none. Only
// values are escaped, not the verb or the key names.
std::string encodeVFrame(const VFrame& f) {
  std::string out = f.verb;
  for (auto& [k, v] : f.keys) out += " " + k + "=" + escape(v);
  if (!f.payload.empty()) out += fmt::format(" len={}", f.payload.size());
  out += '\n';
  out += f.payload;
  return out;
}

void serveMisbehaving(Upgraded& up, const std::string& how) {
  // The 0 turns the byte-count drop off: here the connection fails in the way that how names, not
  // by a cut.
  Link l(up, 0);
  auto gone = [&] { return up.ctx.done() || l.isCut(); };
  if (how == "silent") {
    // Takes what the client sends and answers nothing, ever.
    while (!gone() && readVFrame(l)) {
    }
    return;
  }
  if (!readVFrame(l)) return;
  if (how == "huge") {
    // 4 GiB announced; the client must refuse it from the header alone.
    if (!l.send("OK len=4294967296\n")) return;
    // Keeps the connection open, reading and discarding frames, until the client leaves, so that
    // the client has to act on the header.
    while (!gone() && readVFrame(l)) {
    }
    return;
  }
  // "trickle": a 64 MiB answer at about 20 KB/s, which no test waits out.
  if (!l.send(fmt::format("OK len={}\n", 64 << 20))) return;
  const std::string piece(1024, 'x');
  for (int64_t left = 64 << 20; left > 0 && !gone(); left -= static_cast<int64_t>(piece.size())) {
    if (!l.send(piece)) return;
    // The 50 ms wait sets the pace: 1024 bytes every 50 ms is about 20 KB/s, so 65536 pieces would
    // take close to an hour. Frames from the client are read and ignored, and the end of its
    // stream stops the answer.
    if (l.readable(50) && !readVFrame(l)) return;
  }
}

// Serves one connection, frame by frame, until it ends. Most verbs gather their answer in out
// under the world's mutex and send it after the lock is released, so a slow client does not hold
// up other streams. Verbs that call leave() or runTurn() must not hold the mutex, as both take it
// themselves.
void serveVxmd(Upgraded& up, int64_t dropAfter) {
  BoxWorld& w = boxWorld();
  Link l(up, dropAfter);
  std::string attachedTo;
  std::string resumeAfterList;
  bool resumeNow = false;
  // The full-screen client reads a running turn's rest right after the replay, without a LIST.
  bool followsAtAttach = false;
  // Gives back this connection's place in the chat's attached count. Calling it again does
  // nothing, since attachedTo is then empty; a chat removed meanwhile is passed over.
  auto leave = [&] {
    if (attachedTo.empty()) return;
    std::lock_guard lk(w.mu);
    if (BoxChat* c = w.find(attachedTo)) c->attached = std::max(0, c->attached - 1);
    attachedTo.clear();
  };
  for (;;) {
    auto f = readVFrame(l);
    if (!f) break;
    {
      // Each frame is logged before it is handled, so even verbs that are refused or unknown show
      // up in received.
      std::lock_guard lk(w.mu);
      nlohmann::ordered_json j;
      j["verb"] = f->verb;
      nlohmann::ordered_json keys = nlohmann::ordered_json::object();
      for (auto& [k, v] : f->keys) keys[k] = v;
      j["keys"] = keys;
      j["payload"] = f->payload;
      w.received.push_back(std::move(j));
    }
    const std::string& v = f->verb;
    std::vector<std::string> out;
    auto reply = [&](const VFrame& fr) { out.push_back(encodeVFrame(fr)); };
    if (v.empty()) {
      reply(errFrame("bad", "empty frame header"));
    } else if (v == "HELLO") {
      std::lock_guard lk(w.mu);
      // Remembered for later ATTACH frames, so it takes effect only if HELLO comes before them.
      followsAtAttach = f->get("client") == "vxm-tui";
      if (f->get("proto") != "1") reply(errFrame("proto", "this box speaks proto 1"));
      else if (w.ext.empty()) reply(mk("OK"));
      else reply(mk("OK", {{"ext", w.ext}}));
    } else if (v == "READY") {
      std::lock_guard lk(w.mu);
      // A set readyCode wins each time. Otherwise each READY uses up one queued "preparing"
      // message, so two queued messages mean two errors and then OK.
      if (!w.readyCode.empty()) {
        reply(errFrame(w.readyCode, "ready is not known here"));
      } else if (!w.readyPreparing.empty()) {
        reply(errFrame("preparing", w.readyPreparing.front()));
        w.readyPreparing.pop_front();
      } else {
        reply(mk("OK"));
      }
    } else if (v == "NEW") {
      std::lock_guard lk(w.mu);
      BoxChat c;
      // Numbered by a counter and not by the size of the list, so removing a chat does not make
      // its id come up again.
      c.id = "s" + std::to_string(w.nextChat++);
      c.name = f->get("name");
      c.created = c.last = nowSeconds();
      w.chats.push_back(c);
      reply(mk("OK", {{"id", c.id}}));
    } else if (v == "LIST") {
      std::lock_guard lk(w.mu);
      bool extra = !w.listExtra.empty();
      // The count includes the extra row: two chats and an extra make n=3, with the extra row sent
      // after the first session.
      reply(mk("OK", {{"n", std::to_string(w.chats.size() + (extra ? 1 : 0))}}));
      for (size_t i = 0; i < w.chats.size(); i++) {
        reply(sessionRow(w.chats[i]));
        if (extra && i == 0) reply(mk(w.listExtra, {{"note", "not a session"}}));
      }
      if (extra && w.chats.empty()) reply(mk(w.listExtra, {{"note", "not a session"}}));
      // Only a note for later: the turn resumes after these rows have been sent, so its events do
      // not mix with the list.
      resumeNow = !resumeAfterList.empty();
    } else if (v == "ATTACH") {
      std::lock_guard lk(w.mu);
      BoxChat* c = w.find(f->get("id"));
      if (!c) {
        reply(errFrame("nosession", "no session " + f->get("id")));
      } else {
        reply(mk("OK", {{"id", c->id}}));
        int since = 0;
        try {
          // A since that is no number leaves 0, which replays from the first turn.
          since = std::stoi(f->get("since", "0"));
        } catch (const std::exception&) {
        }
        // A client that wants no replay already has the older turns, but still gets the text of
        // the running turn from before the drop.
        if (f->get("replay") == "0" && c->running) {
          for (const std::string& t : c->runningText) reply(mk("EVENT", {{"kind", "text"}}, t));
        }
        if (c->running) resumeAfterList = c->id;
        bool steps = f->get("steps") == "1";
        if (f->get("replay") != "0") {
          for (const BoxTurn& t : c->turns) {
            // The bound is inclusive: since=3 replays turn 3 and those after it.
            if (t.turn < since) continue;
            // With steps=1 the recorded events are sent one by one as they first went out;
            // otherwise, or if none were kept, the turn is rebuilt as a begin, one joined text and
            // an end. A turn without a status gets no end.
            if (steps && !t.events.empty()) {
              for (const VFrame& ev : t.events) reply(ev);
              continue;
            }
            reply(mk("EVENT", {{"kind", "turn-begin"}, {"turn", std::to_string(t.turn)}}, t.user));
            if (!t.reply.empty()) reply(mk("EVENT", {{"kind", "text"}}, t.reply));
            if (!t.status.empty()) reply(mk("EVENT", {{"kind", "turn-end"}, {"status", t.status}}));
          }
        }
        reply(mk("EVENT", {{"kind", "replay-end"}}));
        if (c->running && followsAtAttach) resumeNow = true;
        // Attaching again to the same chat does not count this connection twice.
        if (attachedTo != c->id) {
          c->attached++;
          attachedTo = c->id;
        }
      }
    } else if (v == "DETACH") {
      leave();
      reply(mk("OK"));
    } else if (v == "TURN") {
      std::string id = attachedTo;
      if (id.empty()) {
        reply(errFrame("nosession", "attach to a chat first"));
      } else {
        runTurn(l, id, f->payload);
        if (w.persist) w.persist();
        if (l.isCut()) break;
        // runTurn() has written its events straight to the link, so there is nothing in out to
        // send.
        continue;
      }
    } else if (v == "CANCEL") {
      continue;  // no turn runs: nothing to answer
    } else if (v == "KILL") {
      std::lock_guard lk(w.mu);
      std::string id = f->get("id");
      auto it = std::find_if(w.chats.begin(), w.chats.end(), [&](const BoxChat& c) { return c.id == id; });
      if (it == w.chats.end()) {
        reply(errFrame("nosession", "no session " + id));
      } else {
        w.chats.erase(it);
        dropChatFiles(id);
        reply(mk("OK"));
      }
    } else if (v == "FILE_LIST" || v == "FILE_GET" || v == "FILE_PUT") {
      bool known = false;
      {
        std::lock_guard lk(w.mu);
        known = w.find(f->get("id")) != nullptr;
      }
      // Disk work runs outside the box's lock, so other streams' turns go on meanwhile.
      if (!known) reply(errFrame("nosession", "no session " + f->get("id")));
      else reply(fileVerb(f->get("id"), *f));
    } else {
      reply(errFrame("unknown", "unknown verb " + v));
    }
    // What a chat is outlives the service; the answer goes once it is written.
    if ((v == "NEW" || v == "KILL") && w.persist) w.persist();
    bool ok = true;
    for (const std::string& o : out)
      if (!(ok = l.send(o))) break;
    if (!ok) break;
    if (resumeNow) {
      // A re-attached client asks for the chat list and then follows the running turn.
      std::string id = resumeAfterList;
      resumeAfterList.clear();
      resumeNow = false;
      runTurn(l, id, "", true);
      if (w.persist) w.persist();
      if (l.isCut()) break;
    }
  }
  // Reached from every break of the loop, so a lost connection leaves the attached count as a
  // DETACH would.
  leave();
}

}  // namespace devservice
