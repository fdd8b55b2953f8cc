/*
 * Runs the service as a child process and talks to it over loopback HTTP. start() and restart()
 * both go through launch(), which spawns the child and learns its address from the first line it
 * prints. Requests, setState() and log() then use the port kept there, each call on a client of
 * its own. Everything else relies on the child and port that a successful start() sets.
 */
#include "harness/devservice.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "plat/signals.h"

namespace vxmtest {

namespace {
constexpr std::string_view kListening = "listening http://127.0.0.1:";
}

base::Result<std::unique_ptr<DevService>> DevService::start(Command cmd, const std::string& stateDir) {
  std::unique_ptr<DevService> svc(new DevService());
  svc->cmd_ = std::move(cmd);
  svc->stateDir_ = stateDir;
  if (base::Error err = svc->launch(0)) return std::unexpected(err);
  return svc;
}

base::Error DevService::launch(int port) {
  // Port 0 lets the system pick a free port; restart() passes the known one to keep the URL.
  cmd_.args = {"--listen", "127.0.0.1:" + std::to_string(port), "--state", stateDir_};
  auto child = Child::start(cmd_);
  if (!child) return child.error();
  // Owned by the object before the wait, so the error below can quote its stderr and destroying
  // the object after a failure kills the child.
  child_ = std::move(*child);
  // A first start on a loaded machine may take long: the wait is generous.
  if (!child_->waitOut("\n", std::chrono::seconds(60)))
    return base::errorf("vxm-devservice printed no first line; stderr: {}", child_->err());
  std::string out = child_->out();
  std::string first = out.substr(0, out.find('\n'));
  if (!base::hasPrefix(first, kListening)) return base::errorf("vxm-devservice's first line is {}", base::quote(first));
  std::string p = first.substr(kListening.size());
  try {
    port_ = std::stoi(p);
  } catch (const std::exception&) {
    return base::errorf("no port in {}", base::quote(first));
  }
  url_ = first.substr(std::string_view("listening ").size());
  return {};
}

base::Error DevService::restart(bool kill) {
  if (kill) {
    child_->signal(plat::sigKill);
    (void)child_->wait(std::chrono::seconds(30));
  } else {
    ExitInfo ex = stop(std::chrono::seconds(30));
    if (ex.code != 0) return base::errorf("vxm-devservice ended with {}: {}", ex.code, child_->err());
  }
  // Both branches wait for the old child first, because the new one asks for the same port.
  return launch(port_);
}

base::Result<HttpReply> DevService::get(std::string_view target) const { return HttpClient(port_).get(target); }

base::Result<HttpReply> DevService::post(std::string_view target, std::string_view body) const {
  return HttpClient(port_).post(target, body);
}

base::Error DevService::setState(const std::string& state, const std::string& message, long long retryIn) const {
  nlohmann::ordered_json v;
  v["state"] = state;
  v["message"] = message;
  v["retry_in"] = retryIn;
  auto r = post("/_dev/state", base::jsonEncode(v));
  if (!r) return r.error();
  if (r->status != 200) return base::errorf("POST /_dev/state: {} {}", r->status, r->body);
  return {};
}

base::Result<std::vector<nlohmann::json>> DevService::log() const {
  auto r = get("/_dev/log");
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(base::errorf("GET /_dev/log: {} {}", r->status, r->body));
  std::vector<nlohmann::json> out;
  std::string_view rest = r->body;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    auto line = base::jsonParse(rest.substr(0, nl));
    if (!line) return std::unexpected(base::errorf("log line: {}", line.error()));
    out.push_back(std::move(*line));
    // npos + 1 wraps to 0, so without this break a last line lacking its newline would be parsed
    // again forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

ExitInfo DevService::stop(std::chrono::milliseconds timeout) {
  child_->signal(plat::sigTerm);
  return child_->wait(timeout);
}

}  // namespace vxmtest
