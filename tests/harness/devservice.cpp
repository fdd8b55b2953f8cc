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
  cmd.args = {"--listen", "127.0.0.1:0", "--state", stateDir};
  auto child = Child::start(cmd);
  if (!child) return std::unexpected(child.error());
  std::unique_ptr<DevService> svc(new DevService());
  svc->child_ = std::move(*child);
  svc->stateDir_ = stateDir;
  if (!svc->child_->waitOut("\n", std::chrono::seconds(10)))
    return std::unexpected(base::errorf("vxm-devservice printed no first line; stderr: {}", svc->child_->err()));
  std::string out = svc->child_->out();
  std::string first = out.substr(0, out.find('\n'));
  if (!base::hasPrefix(first, kListening))
    return std::unexpected(base::errorf("vxm-devservice's first line is {}", base::quote(first)));
  std::string port = first.substr(kListening.size());
  try {
    svc->port_ = std::stoi(port);
  } catch (const std::exception&) {
    return std::unexpected(base::errorf("no port in {}", base::quote(first)));
  }
  svc->url_ = first.substr(std::string_view("listening ").size());
  return svc;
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
