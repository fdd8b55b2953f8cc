// The box console: one /bin/sh per console name on a pseudo terminal of its own, in a scratch
// folder of its own. A console outlives its clients; output made while nobody watches is kept
// (the last 64 KiB) and shown to the next client.
#include "box_console.h"

#include <atomic>
#include <cctype>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/pty.h"
#include "plat/signals.h"

namespace devservice {

namespace {

constexpr size_t kBacklog = 64 << 10;
constexpr size_t kInputRecord = 1 << 20;

struct Console {
  std::string name, dir;
  plat::PtyProcess pty;
  std::mutex mu;  // guards everything below
  int clientFd = -1;
  uint64_t gen = 0;
  std::string backlog;
  std::string input;
  std::vector<std::vector<int>> sizes;
};
using ConsolePtr = std::shared_ptr<Console>;

void endConsole(const ConsolePtr& c);

// One task per shell copies its output; the console list owns them, reaps those that ended
// and, when the service goes, ends every shell and joins every task.
struct Pump {
  std::jthread task;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

struct Consoles {
  std::mutex mu;
  std::map<std::string, ConsolePtr> byName;
  std::vector<std::string> opens;
  bool notty = false;
  std::atomic<bool> silent{false};
  plat::Event stop;  ///< signalled when the service goes: every pump leaves its read
  std::mutex pumpMu;
  std::list<Pump> pumps;

  ~Consoles() {
    stop.signal();
    std::map<std::string, ConsolePtr> live;
    {
      std::lock_guard lk(mu);
      live.swap(byName);
    }
    for (auto& [n, c] : live) endConsole(c);
    std::lock_guard lk(pumpMu);
    pumps.clear();
  }
};

Consoles& consoles() {
  static Consoles c;
  return c;
}

std::string escapeOut(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (char ch : p) {
    out += ch;
    if (static_cast<unsigned char>(ch) == 0xFF) out += ch;
  }
  return out;
}

std::string escapeWord(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || std::string_view("._~/:,+@-").find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Console output to the client that watches, or into the backlog. Call with c.mu held.
void showLocked(Console& c, std::string_view p) {
  if (c.clientFd >= 0 && !consoles().silent) {
    if (!plat::writeAll(c.clientFd, escapeOut(p)).err) return;
  }
  c.backlog.append(p);
  if (c.backlog.size() > kBacklog) c.backlog.erase(0, c.backlog.size() - kBacklog);
}

// Ends the watching client's link with a last message (0xFF "T", 0xFF "X" s, or nothing).
void cutLocked(Console& c, std::string_view last) {
  if (c.clientFd < 0) return;
  if (!last.empty()) plat::writeAll(c.clientFd, last);
  plat::shutdownBoth(c.clientFd);
  c.clientFd = -1;
}

void forget(const ConsolePtr& c) {
  Consoles& all = consoles();
  std::lock_guard lk(all.mu);
  auto it = all.byName.find(c->name);
  if (it != all.byName.end() && it->second == c) all.byName.erase(it);
}

// Copies the shell's output until the shell is gone, then tells the client its exit status.
void pump(const ConsolePtr& c) {
  std::vector<char> buf(32768);
  const int fds[] = {c->pty.master.get(), consoles().stop.fd()};
  for (;;) {
    if (plat::pollReadable(fds, -1) != 0) return;  // the service is going; the shell goes with it
    plat::IoResult r = plat::readSome(c->pty.master.get(), buf);
    if (r.n <= 0) break;  // EIO once the shell and everything it started let go of the pty
    std::lock_guard lk(c->mu);
    showLocked(*c, std::string_view(buf.data(), static_cast<size_t>(r.n)));
  }
  plat::ExitStatus st = plat::waitProcess(c->pty.proc);
  int status = st.signal ? 128 + st.signal : st.code;
  forget(c);
  std::lock_guard lk(c->mu);
  cutLocked(*c, std::string("\377X") + static_cast<char>(status & 0xFF));
}

base::Result<ConsolePtr> startConsole(const std::string& name, const std::string& term, int cols, int rows) {
  auto c = std::make_shared<Console>();
  c->name = name;
  auto dir = plat::makeTempDir(plat::tempDir() + "/devbox-console-");
  if (!dir) return std::unexpected(base::newError("scratch folder: " + dir.error().text()));
  c->dir = *dir;
  plat::SpawnOptions o;
  o.program = "/bin/sh";
  o.cwd = c->dir;
  std::vector<std::string> env = {"TERM=" + (term.empty() ? std::string("xterm-256color") : term), "HOME=" + c->dir,
                                  "PS1=$ ", "PATH=" + plat::getEnv("PATH"), "LANG=" + plat::getEnv("LANG")};
  o.env = env;
  if (plat::SysError e = plat::spawnPty(o, cols, rows, c->pty))
    return std::unexpected(base::newError("start /bin/sh: " + e.text()));
  Consoles& all = consoles();
  std::lock_guard lk(all.pumpMu);
  all.pumps.remove_if([](const Pump& p) { return p.done->load(); });
  Pump& p = all.pumps.emplace_back();
  p.task = std::jthread([c, done = p.done] {
    pump(c);
    *done = true;
  });
  return c;
}

void endConsole(const ConsolePtr& c) { plat::killGroup(c->pty.proc.pid, plat::sigKill); }

int intOr(const std::map<std::string, std::string>& keys, const std::string& k, int def) {
  auto it = keys.find(k);
  if (it == keys.end()) return def;
  try {
    int v = std::stoi(it->second);
    return v > 0 && v < 10000 ? v : def;
  } catch (const std::exception&) {
    return def;
  }
}

// The client's keys with their 0xFF escapes. Carries a pair or a size split across reads.
struct InputDecoder {
  int state = 0;
  std::string size;

  // Hands the keys in `p` to the shell; false once the client detached.
  bool feed(std::string_view p, Console& c) {
    std::string keys;
    bool detached = false;
    for (char ch : p) {
      auto b = static_cast<unsigned char>(ch);
      if (state == 2) {
        size += ch;
        if (size.size() == 8) resize(c);
      } else if (state == 1) {
        state = 0;
        if (b == 0xFF) {
          keys += ch;
        } else if (b == 'D') {
          detached = true;
          break;
        } else if (b == 'W') {
          state = 2;
          size.clear();
        }
      } else if (b == 0xFF) {
        state = 1;
      } else {
        keys += ch;
      }
    }
    if (!keys.empty()) {
      plat::writeAll(c.pty.master.get(), keys);
      std::lock_guard lk(c.mu);
      if (c.input.size() < kInputRecord) c.input += keys;
    }
    return !detached;
  }

  void resize(Console& c) {
    auto u16 = [&](size_t i) {
      return static_cast<int>(static_cast<unsigned char>(size[i]) << 8 | static_cast<unsigned char>(size[i + 1]));
    };
    std::vector<int> dims = {u16(0), u16(2), u16(4), u16(6)};
    if (dims[0] > 0 && dims[1] > 0) (void)plat::resizePty(c.pty.master.get(), dims[1], dims[0]);
    std::lock_guard lk(c.mu);
    c.sizes.push_back(dims);
    state = 0;
  }
};

void serveInput(Upgraded& up, const std::string& first, const ConsolePtr& c, uint64_t gen) {
  InputDecoder dec;
  if (dec.feed(first, *c)) {
    char tmp[32768];
    for (;;) {
      int fds[2] = {up.fd, up.ctx.fd()};
      if (plat::pollReadable(fds, -1) != 0) break;
      plat::IoResult r = plat::readSome(up.fd, tmp);
      if (r.n <= 0 || !dec.feed(std::string_view(tmp, static_cast<size_t>(r.n)), *c)) break;
    }
  }
  std::lock_guard lk(c->mu);
  if (c->gen == gen && c->clientFd == up.fd) c->clientFd = -1;
}

}  // namespace

void serveConsole(Upgraded& up) {
  std::string buf = up.pending;
  size_t nl;
  while ((nl = buf.find('\n')) == std::string::npos) {
    if (buf.size() > 4096) return;
    int fds[2] = {up.fd, up.ctx.fd()};
    if (plat::pollReadable(fds, -1) != 0) return;
    char tmp[4096];
    plat::IoResult r = plat::readSome(up.fd, tmp);
    if (r.n <= 0) return;
    buf.append(tmp, static_cast<size_t>(r.n));
  }
  std::string line = buf.substr(0, nl);
  buf.erase(0, nl + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::map<std::string, std::string> keys;
  auto words = base::fields(line);
  for (size_t i = 1; i < words.size(); i++)
    if (size_t eq = words[i].find('='); eq != std::string::npos)
      keys[words[i].substr(0, eq)] = percentDecode(std::string_view(words[i]).substr(eq + 1));
  auto refuse = [&](std::string_view code, std::string_view msg) {
    plat::writeAll(up.fd, fmt::format("PTY1 ERR code={} msg={}\n", escapeWord(code), escapeWord(msg)));
  };

  Consoles& all = consoles();
  std::string name = keys.count("console") && !keys["console"].empty() ? keys["console"] : "default";
  std::string want = keys.count("want") ? keys["want"] : "continue";
  ConsolePtr c, old;
  {
    std::lock_guard lk(all.mu);
    all.opens.push_back(line);
    if (words.empty() || words[0] != "PTY1") return refuse("bad_request", "the open line must start with PTY1");
    if (all.notty) return refuse("notty", "this box has no terminal console");
    auto it = all.byName.find(name);
    if (it != all.byName.end() && want == "new") {
      old = it->second;
      all.byName.erase(it);
      it = all.byName.end();
    }
    if (it != all.byName.end()) {
      c = it->second;
    } else {
      auto made = startConsole(name, keys["term"], intOr(keys, "cols", 80), intOr(keys, "rows", 24));
      if (!made) return refuse("unavailable", made.error().text());
      c = *made;
      all.byName[name] = c;
    }
  }
  if (old) {
    std::lock_guard lk(old->mu);
    cutLocked(*old, "\377T");
  }
  if (old) endConsole(old);
  uint64_t gen = 0;
  {
    std::lock_guard lk(c->mu);
    cutLocked(*c, "\377T");
    if (plat::writeAll(up.fd, "PTY1 OK\n").err) return;
    c->clientFd = up.fd;
    gen = ++c->gen;
    std::string kept = std::move(c->backlog);
    c->backlog.clear();
    if (!kept.empty()) showLocked(*c, kept);
  }
  serveInput(up, buf, c, gen);
}

void resetConsoles() {
  Consoles& all = consoles();
  std::map<std::string, ConsolePtr> gone;
  {
    std::lock_guard lk(all.mu);
    gone.swap(all.byName);
    all.opens.clear();
    all.notty = false;
    all.silent = false;
  }
  for (auto& [n, c] : gone) endConsole(c);
}

namespace {

Response consoleState() {
  Consoles& all = consoles();
  std::lock_guard lk(all.mu);
  nlohmann::ordered_json j;
  j["notty"] = all.notty;
  j["silent"] = all.silent.load();
  j["opens"] = all.opens;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& [n, c] : all.byName) {
    std::lock_guard clk(c->mu);
    nlohmann::ordered_json cj;
    cj["name"] = n;
    cj["pid"] = c->pty.proc.pid;
    cj["dir"] = c->dir;
    cj["attached"] = c->clientFd >= 0;
    cj["input"] = base::sanitizeUTF8(c->input);
    cj["sizes"] = c->sizes;
    list.push_back(cj);
  }
  j["consoles"] = list;
  return jsonReply(200, j);
}

Response consoleSwitch(const Request& req) {
  auto parsed = base::jsonParse(req.body);
  if (!parsed || !parsed->is_object()) return errorReply(400, "bad_request", "body must be a JSON object");
  const nlohmann::json& v = *parsed;
  Consoles& all = consoles();
  ConsolePtr c;
  try {
    std::lock_guard lk(all.mu);
    if (v.contains("notty")) all.notty = v["notty"].get<bool>();
    if (v.contains("silent")) all.silent = v["silent"].get<bool>();
    std::string name = v.value("console", std::string("default"));
    if (auto it = all.byName.find(name); it != all.byName.end()) c = it->second;
    bool acts = v.contains("inject") || v.contains("take") || v.contains("exit") || v.contains("cut");
    if (acts && !c) return errorReply(404, "not_found", fmt::format("no console {}", base::quote(name)));
    if (!c) return jsonReply(200, nlohmann::json{{"ok", true}});
    std::lock_guard clk(c->mu);
    if (v.contains("inject")) showLocked(*c, v["inject"].get<std::string>());
    if (v.value("take", false)) cutLocked(*c, "\377T");
    if (v.contains("exit")) cutLocked(*c, std::string("\377X") + static_cast<char>(v["exit"].get<int>() & 0xFF));
    if (v.value("cut", false)) cutLocked(*c, {});
  } catch (const std::exception& e) {
    return errorReply(400, "bad_request", std::string("a field has the wrong shape: ") + e.what());
  }
  return jsonReply(200, nlohmann::json{{"ok", true}});
}

}  // namespace

void addConsoleRoutes(Router& r) {
  r.add("GET", "/_dev/box/console", [](Request&) { return consoleState(); });
  r.add("POST", "/_dev/box/console", [](Request& req) { return consoleSwitch(req); });
}

}  // namespace devservice
