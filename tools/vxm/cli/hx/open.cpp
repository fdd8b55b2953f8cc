// Page-open brokers for commands run on this computer, the forwarder to the desk host and
// `vxm open-url`.
#include "hx/open.h"

#include <algorithm>

#include "agents/record.h"
#include "agents/xdcall.h"
#include "base/crypto.h"
#include "base/json.h"
#include "core/client.h"
#include "core/deskstate.h"
#include "core/procs.h"
#include "core/settings.h"
#include "deskhost/host.h"
#include "deskhost/noask.h"
#include "hxcmd.h"
#include "plat/fs.h"
#include "plat/net.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// deskOpener::env puts the socket's path under this name and openURLCmd reads it back, so both
// ends must use the one constant.
constexpr const char* kSockVar = "VXM_OPEN_SOCK";
// A broker's whole exchange; its forwarder must answer within it, so it gets less.
constexpr auto kBrokerExchange = 5s;
// Connecting and exchanging take at most 1 s + 3 s = 4 s, which leaves the broker a second of its
// 5 s to pass the refusal back when the desk host stays silent.
constexpr auto kForwardConnect = 1s;
constexpr auto kForwardExchange = 3s;
constexpr auto kCmdConnect = 2s;
// Longer than the broker's 5 s, so the command is still listening when a slow broker answers.
constexpr auto kCmdExchange = 15s;

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The broker's request: "urls" (texts) and "where"; none when it is not that.
std::optional<std::pair<std::vector<std::string>, std::string>> brokerRequest(std::string_view line) {
  // One entry that is not a text rejects the whole request, so no part of a malformed list is
  // opened. An empty array does parse, and answer() turns it away with the same words. A missing
  // or non-text "where" becomes an empty string.
  auto v = base::jsonParse(line);
  if (!v || !v->is_object()) return std::nullopt;
  auto urls = v->find("urls");
  if (urls == v->end() || !urls->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& u : *urls) {
    if (!u.is_string()) return std::nullopt;
    out.push_back(u.get<std::string>());
  }
  auto w = v->find("where");
  return std::make_pair(std::move(out), w != v->end() && w->is_string() ? w->get<std::string>() : std::string());
}

}  // namespace

deskOpener::deskOpener(std::string path, plat::Fd listener, openOrigin origin, openBroker broker)
    : path_(std::move(path)), listener_(std::move(listener)), origin_(std::move(origin)), broker_(std::move(broker)) {
  // Started in the body, when every member is already built, because serve() uses them at once.
  // The thread holds this object's address, so the object must stay where it is until close() has
  // joined.
  serving_ = std::thread([this] { serve(); });
}

deskOpener::~deskOpener() { close(); }

// The order matters: the signal wakes the thread, the join waits until it has left the listener
// and the broker, and only then are the descriptor and the socket file given up. Later calls, the
// destructor's among them, do nothing. It must not be called from the broker callback, which runs
// on the serving thread: that thread would be joining itself.
void deskOpener::close() {
  std::call_once(closed_, [this] {
    stop_.signal();
    if (serving_.joinable()) serving_.join();
    listener_.reset();
    (void)plat::removeFile(path_);
  });
}

std::vector<std::string> deskOpener::env(std::vector<std::string> list) const {
  // A program reads the first of two equal names, so an inherited entry is taken out rather
  // than shadowed.
  const std::string prefix = std::string(kSockVar) + "=";
  // The "=" is part of the prefix, so a longer name such as VXM_OPEN_SOCK_X stays in the list.
  std::erase_if(list, [&](const std::string& e) { return e.starts_with(prefix); });
  list.push_back(prefix + path_);
  return list;
}

// A command with no list of its own starts from the run's environment; otherwise the socket entry
// would be the only variable it had.
void deskOpener::apply(command& c) const { c.env = env(c.env ? *c.env : runEnvironment()); }

// Connections are answered one after another on this single thread, so asked_ needs no lock and
// the broker function is not entered twice at once for one opener.
void deskOpener::serve() {
  (void)plat::setNonBlocking(listener_.get(), true);
  for (;;) {
    auto w = plat::waitIO(listener_.get(), false, stop_.fd(), -1);
    if (!w || *w != plat::Wake::ready) return;
    auto fd = plat::unixAccept(listener_.get());
    if (!fd) {
      // A caller can hang up between the wait and the accept; with the listener non-blocking that
      // comes back as would-block, and the loop waits again instead of hanging where close() could
      // not wake it.
      if (fd.error().is(plat::errWouldBlock)) continue;
      // Out of descriptors or similar: a moment's rest rather than a spin.
      auto rest = plat::waitIO(stop_.fd(), false, -1, 50);
      // Here the stop descriptor is the one waited on, so ready means close() was called.
      if (rest && *rest == plat::Wake::ready) return;
      continue;
    }
    // Another user's program never gets a byte read or written.
    if (plat::peerUid(fd->get()) != plat::ownUid()) continue;
    answer(std::move(*fd));
  }
}

// The page count in asked_ runs over the opener's whole life, not one connection. With a limit of
// 8, a request for 6 passes, a following one for 3 is refused since 6 + 3 = 9, and one for 2 still
// fits.
void deskOpener::answer(plat::Fd conn) {
  xdLink link(std::move(conn), kBrokerExchange);
  auto line = link.readLine(kOpenLineMax);
  // A line that is too long, late or cut off gets no answer; the connection closes as link goes
  // out of scope.
  if (!line) return;
  auto req = brokerRequest(*line);
  ojson out;
  if (!req || req->first.empty()) {
    out = {{"error", "nothing to open"}};
  } else if (asked_ + req->first.size() > kOpenMaxPages) {
    out = {{"error", fmt::format("one command opens at most {} pages", kOpenMaxPages)}};
  } else {
    // Counted before the broker runs, so pages it then refuses use up the allowance too.
    asked_ += req->first.size();
    out = broker_(origin_, req->first, deskOpenWhere(req->second));
  }
  (void)link.writeAll(base::jsonEncode(out) + "\n");
}

// Null when there is no folder, or the socket cannot be made or restricted; callers must check.
// Six random bytes give 12 hex digits in the name, which keeps openers sharing a folder apart.
std::shared_ptr<deskOpener> hxOpener(const openOrigin& origin, openBroker broker, const std::string& folder) {
  const std::string dir = folder.empty() ? containTmp() : folder;
  if (dir.empty()) return nullptr;
  const std::string path = dir + "/open-" + base::randomHex(6) + ".sock";
  auto fd = plat::unixListen(path);
  if (!fd) return nullptr;
  // Done before the opener exists, so no connection is accepted until the mode is set.
  if (plat::chmodPath(path, 0600)) {
    (void)plat::removeFile(path);
    return nullptr;
  }
  return std::make_shared<deskOpener>(path, std::move(*fd), origin, std::move(broker));
}

// An object from the desk host is returned as it stands, its errors included. No connection, no
// line or an unusable line all end in the same refusal below.
ojson xdOpenBroker(const std::string& stateDir, const openOrigin& origin, const std::vector<std::string>& addresses,
                   const std::string& where) {
  nlohmann::ordered_json o;
  o["kind"] = origin.kind;
  if (!origin.session.empty()) o["session"] = origin.session;
  if (!origin.account.empty()) o["account"] = origin.account;
  ojson req;
  req["origin"] = std::move(o);
  req["urls"] = addresses;
  req["where"] = where;
  auto link = xdDialPath(xdSockPath("open.sock"), kForwardExchange, base::jsonEncode(req) + "\n", kForwardConnect);
  if (link) {
    if (auto line = (*link)->readLine(kOpenLineMax)) {
      // Parsing with exceptions off gives a discarded value for bad text, which is not an object
      // and so falls through to the refusal.
      ojson v = ojson::parse(line->begin(), line->end(), nullptr, false);
      if (v.is_object()) return v;
    }
  }
  openDecision d;
  d.asked = where.empty() ? "pane" : "outside";
  d.target = "none";
  d.reason = "the Vexmoor app is not running on this computer";
  const std::string owner = deskDeviceOwner(stateDir);
  const std::time_t now = std::time(nullptr);
  // Only addresses deskOpenURL accepts get a log row, while the error text repeats all of them as
  // they were given, so the person can open them by hand.
  for (const auto& a : addresses)
    if (std::string u = deskOpenURL(a); !u.empty())
      deskOpenLog(stateDir, nullptr, deskOpenLogRow(origin, owner, u, d, now));
  return {{"error",
           "not opened: the Vexmoor app is not running on this computer, and a page from a command opens only "
           "through it. The address: " +
               joined(addresses)}};
}

openOrigin hxOrigin(deskHost& h, const std::string& chat) {
  return {hxGroupChat(chat) ? "shared" : "own", chat, h.accountNow()};
}

// The "device:" prefix counts towards the 40, leaving 33 characters for the id before it is cut.
openOrigin rcOpenOrigin(const rcOpenDevice* device) {
  if (!device) return {"remote", "", ""};
  return {device->grant.empty() ? "remote" : "shared", deskOpenCut("device:" + device->id, 40),
          deskOpenCut(device->name, 80)};
}

// A constexpr has internal linkage by default; extern lets other files link to this text.
extern constexpr std::string_view kOpenURLHelp =
    R"txt(vxm open-url [-a APP | -b BUNDLE] URL...
                   open http or https addresses (at most 8 a command) in this computer's
                   browser, from a command the desktop app's chats, the box's model or remote
                   control run here; pages open only for this computer's owner's own sessions
)txt";

base::Error openURLCmd(client& c, const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help"))
    return c.stdout_->write(kOpenURLHelp);
  const openArgs a = deskOpenArgs(args);
  const std::string sock = plat::getEnv(kSockVar);
  // Run outside a broker's command the variable is unset, and that gets the same error as bad
  // addresses.
  if (!a.ok || sock.empty()) return base::newError("open-url: give it http or https addresses");
  auto fd = plat::unixConnect(sock, static_cast<int>(std::chrono::milliseconds(kCmdConnect).count()));
  if (!fd) return base::errorf("open-url: the Vexmoor helper is not answering: {}", fd.error().text());
  xdLink link(std::move(*fd), kCmdExchange);
  ojson req;
  req["urls"] = a.addresses;
  req["where"] = a.where;
  if (base::Error e = link.writeAll(base::jsonEncode(req) + "\n")) return e;
  auto line = link.readLine(kOpenLineMax);
  if (!line) return base::errorf("open-url: no answer from the Vexmoor helper: {}", line.error().text());
  auto v = base::jsonParse(*line);
  if (!v || !v->is_object()) return base::newError("open-url: a bad answer");
  auto text = [&](const char* k) {
    auto it = v->find(k);
    return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // An error wins: nothing from "opened" is printed beside it.
  if (std::string err = text("error"); !err.empty()) return base::newError("open-url: " + err);
  std::string out;
  if (auto opened = v->find("opened"); opened != v->end() && opened->is_array())
    for (const auto& u : *opened)
      if (u.is_string()) out += "opened " + u.get<std::string>() + " in " + text("in") + "\n";
  if (std::string note = text("note"); !note.empty()) out += note + ".\n";
  (void)c.stdout_->write(out);
  return {};
}

// The state folder is worked out when a broker is made and captured by value, so the callback does
// not depend on the hostTools reference, which is only good for the call.
void installHxOpener() {
  installHostOpener([](const hostTools& t, const openOrigin& origin) -> std::shared_ptr<hostOpenBroker> {
    const std::string stateDir = deskStateDir(t.settings);
    return hxOpener(origin, [stateDir](const openOrigin& o, const std::vector<std::string>& a, const std::string& w) {
      return xdOpenBroker(stateDir, o, a, w);
    });
  });
}

}  // namespace vxm
