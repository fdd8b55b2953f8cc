// The "caps" service: what this computer can do, for the person's other devices. One probe
// serves every caller for a minute.
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "caps.h"
#include "core/procs.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/sysinfo.h"
#include "ssh.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

const char* const kTools[] = {"git",   "make",   "cmake",  "go",       "node",   "npm",   "python3",
                              "cargo", "swift",  "docker", "vxm",      "claude", "codex", "grok",
                              "agy",   "gemini", "gh",     "fastlane", "ssh",    "adb"};

const char* buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) return out;
    at = nl + 1;
  }
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto l : splitLines(text)) {
    std::string t(base::trimSpace(l));
    if (!t.empty()) out.push_back(rcClean(t));
  }
  return out;
}

}  // namespace

nlohmann::ordered_json rcCaps::json() const {
  nlohmann::ordered_json v{{"os", OS}, {"arch", Arch}, {"host", Host}, {"home", Home}};
  if (!GPU.empty()) v["gpu"] = GPU;
  v["tools"] = Tools;
  nlohmann::ordered_json phones = nlohmann::ordered_json::array();
  for (const auto& p : Phones) {
    nlohmann::ordered_json row{{"name", p.name}};
    if (!p.os.empty()) row["os"] = p.os;
    if (!p.id.empty()) row["id"] = p.id;
    if (!p.transport.empty()) row["transport"] = p.transport;
    if (!p.state.empty()) row["state"] = p.state;
    row["tool"] = p.tool;
    phones.push_back(row);
  }
  v["phones"] = phones;
  v["agents"] = false;
  v["probed"] = Probed;
  return v;
}

std::string runQuiet(const base::Context& ctx, base::Clock::duration limit, const std::string& program,
                     const std::vector<std::string>& args) {
  auto [sub, cancel] = base::withTimeout(ctx, limit);
  command cmd = quietCommandContext(sub, program, args);
  auto devnull = plat::openFd("/dev/null", plat::oflags::readWrite);
  if (devnull) {
    cmd.stdinFd = devnull->get();
    cmd.stderrFd = devnull->get();
  }
  auto out = cmd.output();
  cancel();
  if (!out || out->first != 0) return {};
  return std::string(base::trimSpace(out->second));
}

std::vector<rcPhone> phonesFromAdb(std::string_view listing) {
  std::vector<rcPhone> out;
  auto rows = splitLines(listing);
  for (size_t i = 1; i < rows.size(); i++) {
    auto fields = base::fields(rows[i]);
    if (fields.size() < 2 || fields[1] != "device") continue;
    rcPhone p;
    p.name = p.id = rcClean(fields[0]);
    p.os = "Android";
    p.state = "device";
    p.tool = "adb";
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<rcPhone> adbPhones(const base::Context& ctx) {
  if (plat::lookPath("adb").empty()) return {};
  return phonesFromAdb(runQuiet(ctx, 4s, "adb", {"devices", "-l"}));
}

rcCaps deviceCaps(const base::Context& ctx) {
  static std::mutex mu;
  static std::optional<rcCaps> last;
  static base::Clock::time_point lastAt;
  std::lock_guard lk(mu);
  if (last && base::Clock::now() - lastAt < 60s) return *last;
  rcCaps c;
  c.OS = "linux";
  c.Arch = buildArch();
  c.Host = plat::hostName();
  c.Home = plat::homeDir();
  c.Probed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const char* t : kTools)
    if (!plat::lookPath(t).empty()) c.Tools.push_back(t);
  std::string gpu = runQuiet(ctx, 4s, "nvidia-smi", {"-L"});
  if (!gpu.empty()) c.GPU = lines(gpu);
  c.Phones = adbPhones(ctx);
  last = c;
  lastAt = base::Clock::now();
  return c;
}

void serveCaps(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req) {
  auto end = d.begin(dev, "", false, req);
  if (reply({})) (void)writeJSONLine(conn, deviceCaps(d.ctx).json());
  end(0, 0);
}

}  // namespace vxm
