// The links to the features that stand on the desk host, and the host's calls through them.
#include "deskhost/links.h"

#include "deskhost/host.h"

namespace vxm {

namespace {

// One table of links for the whole process, built on the first call, so it is there whatever the
// order of static initialisation. Nothing here locks it, so installDeskLinks has to run before
// other threads call through it.
deskLinks& linksStore() {
  static deskLinks l;
  return l;
}

}  // namespace

// Replaces the whole table: a link left empty in the new one is off, even if it was set before.
void installDeskLinks(deskLinks l) { linksStore() = std::move(l); }
const deskLinks& deskLinksNow() { return linksStore(); }

void deskHost::hxHandle(const std::string& kind, const nlohmann::json& msg) {
  if (const auto& f = deskLinksNow().hxHandle) f(*this, kind, msg);
}

void deskHost::hxUnreadable(std::string_view line) {
  if (const auto& f = deskLinksNow().hxUnreadable) f(*this, line);
}

std::vector<std::string> deskHost::tabGitEnv(std::vector<std::string> env) {
  // env is moved only when the link is set, so without one the caller gets its variables back
  // unchanged.
  if (const auto& f = deskLinksNow().tabGitEnv) return f(*this, std::move(env));
  return env;
}

void deskHost::xdServe() {
  if (const auto& f = deskLinksNow().xdServe) f(*this);
}

void deskHost::firstPrompt(const std::shared_ptr<deskTab>& t, const std::string& prompt) {
  if (const auto& f = deskLinksNow().firstPrompt) f(*this, t, prompt);
}

std::string deskHost::xdSockNow() {
  std::lock_guard lk(mu);
  return xdSock;
}

void deskHost::xdPageHandle(const std::string& kind, const nlohmann::json& msg) {
  if (const auto& f = deskLinksNow().xdPage) f(*this, kind, msg);
}

std::string deskHost::paneSockNow() { return panes ? panes->sockPath() : std::string(); }

std::pair<std::string, std::string> deskHost::xdDeviceNow() {
  if (const auto& f = deskLinksNow().xdDevice) return f(*this);
  return {};
}

}  // namespace vxm
