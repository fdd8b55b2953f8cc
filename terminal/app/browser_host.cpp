#include "termapp/browser_host.h"

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "chromium/chromium.h"
#include "chromium/relay.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "plat/unixsock.h"
#include "termapp/config.h"
#include "termapp/pipe.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr auto kLinger = std::chrono::seconds(10);
// 200 tries 100 ms apart: the whole time chromium has to answer its first command.
constexpr auto kFirstAnswer = std::chrono::milliseconds(200 * 100);

struct Client {
  plat::Fd fd;
  chromium::MessageReader reader;
};

std::string first_message(const std::string& failure) {
  nlohmann::ordered_json m;
  if (failure.empty()) {
    m["vexmoor"] = "ready";
  } else {
    m["vexmoor"] = "failed";
    m["message"] = failure;
  }
  return base::jsonEncode(m, false, false);
}

bool folder_is_ours(const std::string& dir) {
  long uid = -1;
  unsigned mode = 0;
  return !plat::folderOwner(dir, uid, mode) && uid == plat::ownUid() && (mode & 077) == 0;
}

// Flags a test gives chromium, one a line, under the test configuration only: its own host
// rules put a site's name on the test's loopback server, and its certificate is trusted.
std::vector<std::string> test_flags() {
  std::vector<std::string> out;
  if (!plat::hasEnv("VEXMOOR_TERM_TEST_CONFIG")) return out;
  const std::string all = plat::getEnv("VEXMOOR_TERM_TEST_CHROME_FLAGS");
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string flag = all.substr(at, end - at);
    if (flag.rfind("--", 0) == 0) out.push_back(std::move(flag));
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string browser_host_socket() { return pipe_folder() + "/chrome.sock"; }

int browser_host_main() {
  plat::closeInherited();
  const std::string dir = pipe_folder();
  (void)plat::makeFolders(dir, 0700);
  if (!folder_is_ours(dir)) return 1;
  const std::string path = browser_host_socket();
  // Another host serves already: this one was started by a window that raced another.
  if (plat::unixConnect(path, 2000)) return 0;
  (void)plat::removeFile(path);
  auto listened = plat::unixListen(path);
  if (!listened) return 1;
  plat::Fd listener = std::move(*listened);
  (void)plat::chmodPath(path, 0600);

  std::string failure;
  chromium::Browser browser;
  const std::string program = chromium::findProgram(plat::getEnv("VEXMOOR_TERM_CHROME_EXECUTABLE"));
  if (program.empty()) failure = kBrowserInstall;
  else if (chromium::start(program, config_dir() + "/Chrome", plat::ownUid() == 0, browser, true, 0, test_flags()))
    failure = "Chrome could not be started.";

  chromium::Relay relay;
  chromium::MessageReader from_browser;
  std::map<int, std::unique_ptr<Client>> clients;  // by descriptor
  bool ready = false;
  const std::string probe = relay.ownCommand("Browser.getVersion");
  if (failure.empty() && !chromium::sendMessage(browser.toBrowser.get(), probe))
    failure = "Chrome could not be started.";
  const auto started = clock_type::now();
  auto last_client = clock_type::now();
  bool closing = false;
  auto closing_since = clock_type::now();

  auto drop = [&](int fd) {
    relay.dropClient(fd);
    clients.erase(fd);
    if (clients.empty()) last_client = clock_type::now();
  };
  auto deliver = [&](std::vector<chromium::Relay::Out>& out) {
    for (auto& o : out) {
      if (o.client == chromium::Relay::kBrowser) {
        if (!chromium::sendMessage(browser.toBrowser.get(), o.text)) closing = true;
      } else if (clients.count(o.client) && !chromium::sendMessage(o.client, o.text)) {
        drop(o.client);
      }
    }
    out.clear();
  };
  auto fail = [&](const std::string& why) {
    failure = why;
    std::string m = first_message(failure);
    for (auto& [fd, c] : clients) (void)chromium::sendMessage(fd, m);
    clients.clear();
    last_client = clock_type::now();
  };

  std::vector<chromium::Relay::Out> out;
  std::vector<std::string> msgs;
  char buf[65536];
  for (;;) {
    const auto now = clock_type::now();
    if (!failure.empty() && clients.empty() && now - last_client >= kLinger) break;
    if (failure.empty() && !ready && now - started >= kFirstAnswer)
      fail("Chrome started but didn't answer on its debugging pipe. Another Chrome may be using vexmoor's profile.");
    if (failure.empty() && ready && clients.empty() && !closing && now - last_client >= kLinger) {
      (void)chromium::sendMessage(browser.toBrowser.get(), relay.ownCommand("Browser.close"));
      closing = true;
      closing_since = now;
    }
    if (closing && now - closing_since >= kLinger) plat::killGroup(browser.process.pid, 15);

    std::vector<int> fds = {listener.get()};
    const bool browser_up = browser.fromBrowser.valid();
    if (browser_up) fds.push_back(browser.fromBrowser.get());
    const size_t first_client = fds.size();
    for (auto& [fd, c] : clients) fds.push_back(fd);
    int r = plat::pollReadable(fds, 500);
    if (r < 0) continue;
    const int fd = fds[static_cast<size_t>(r)];
    if (fd == listener.get()) {
      auto c = plat::unixAccept(listener.get());
      if (!c) continue;
      // Another user's process gets nothing, not even the first message.
      if (plat::peerUid(c->get()) != plat::ownUid()) continue;
      if (!failure.empty()) {
        (void)chromium::sendMessage(c->get(), first_message(failure));
        last_client = clock_type::now();
        continue;
      }
      // Too late for this browser: it is ending. Hung up on without a word, the client tries
      // again until a new host serves.
      if (closing) continue;
      if (ready && !chromium::sendMessage(c->get(), first_message({}))) continue;
      const int cfd = c->get();
      clients[cfd] = std::make_unique<Client>(Client{std::move(*c), {}});
      relay.addClient(cfd);
      continue;
    }
    if (browser_up && fd == browser.fromBrowser.get()) {
      plat::IoResult n = plat::readSome(fd, buf);
      if (n.n <= 0 || !from_browser.feed(std::string_view(buf, static_cast<size_t>(n.n)), msgs)) break;
      for (auto& m : msgs) {
        if (!ready) {
          // The answer to the probe: chromium listens on its pipe.
          if (m.rfind("{\"id\":1,", 0) != 0) continue;
          ready = true;
          std::string hello = first_message({});
          for (auto it = clients.begin(); it != clients.end();) {
            int cfd = it->first;
            ++it;
            if (!chromium::sendMessage(cfd, hello)) drop(cfd);
          }
          continue;
        }
        relay.fromBrowser(m, out);
        deliver(out);
      }
      msgs.clear();
      continue;
    }
    if (static_cast<size_t>(r) >= first_client) {
      auto it = clients.find(fd);
      if (it == clients.end()) continue;
      plat::IoResult n = plat::readSome(fd, buf);
      if (n.n <= 0 || !it->second->reader.feed(std::string_view(buf, static_cast<size_t>(n.n)), msgs)) {
        msgs.clear();
        drop(fd);
        continue;
      }
      bool ok = true;
      for (auto& m : msgs) {
        if (!ok) break;
        if (!ready) {
          ok = false;  // a client speaks only after "ready"
          break;
        }
        ok = relay.fromClient(fd, m, out);
        deliver(out);
        if (relay.closeSent() && !closing) {
          closing = true;
          closing_since = clock_type::now();
        }
      }
      msgs.clear();
      if (!ok && clients.count(fd)) drop(fd);
    }
  }
  // Chromium ended (or never started): every client hears the end of its socket. The socket
  // stays until chromium is gone, so that no new host starts one on the profile it still holds;
  // a window that connects meanwhile is hung up on when this host ends, and tries again.
  clients.clear();
  if (browser.process.pid > 0) {
    plat::killGroup(browser.process.pid, 15);
    (void)plat::waitProcess(browser.process);
  }
  long uid = -1;
  if (!plat::socketOwner(path, uid)) (void)plat::removeFile(path);
  return 0;
}
