// One chat's host tools: making them, the client-state note of each turn, checked paths, the
// person's approval, and the one entry point that runs a decoded call.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "core/client.h"
#include "core/loginstore.h"
#include "hosttools/hosttools.h"
#include "hosttools/judge.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kCallLimit = 32;
constexpr int64_t kDefaultCap = 16000;
constexpr int64_t kNoteSkips = 16;

// Links resolved on the longest leading part that exists; the rest joined back unchanged.
fs::path resolveExisting(const fs::path& p) {
  fs::path head = p, tail;
  for (;;) {
    std::error_code ec;
    fs::path real = fs::canonical(head, ec);
    if (!ec) return tail.empty() ? real : (real / tail).lexically_normal();
    if (!head.has_relative_path()) return p;
    tail = tail.empty() ? head.filename() : head.filename() / tail;
    head = head.parent_path();
  }
}

// The relative path of p below root, or empty when p lies outside it. Paths compare as bytes:
// this system's file names are case-sensitive.
std::string below(const fs::path& root, const fs::path& p) {
  fs::path rel = p.lexically_relative(root);
  std::string r = rel.generic_string();
  if (r.empty() || r == ".." || base::hasPrefix(r, "../")) return {};
  return r;
}

}  // namespace

base::Result<std::unique_ptr<hostTools>> newHostTools(const std::string& folder, const settings& s) {
  std::error_code ec;
  fs::path dir = folder;
  if (dir.empty()) {
    dir = fs::current_path(ec);
    if (ec) return std::unexpected(base::errorf("getwd: {}", ec.message()));
  }
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return std::unexpected(base::errorf("{}: {}", folder, ec.message()));
  fs::path real = fs::canonical(abs, ec);
  if (ec) return std::unexpected(base::errorf("lstat {}: {}", abs.string(), ec.message()));
  auto t = std::make_unique<hostTools>();
  t->settings = s;
  t->root = real.string();
  t->approve = ttyApprove;
  return t;
}

int64_t hostTools::cap() const { return outMax >= 1 && outMax < kDefaultCap ? outMax : kDefaultCap; }

std::pair<std::string, bool> hostTools::turnPayload(const std::string& message) {
  if (message.empty() || message[0] == '/') return {message, false};
  std::string note =
      enabled ? "\n\n(Client state: /toolcalls is ON for this request. Earlier off notices no longer apply. "
                "Computer working directory: " +
                    root + " (linux).)"
              : "\n\n(Client state: computer access is off. If the task needs files or commands on the user's "
                "computer, say it needs /toolcalls on.)";
  if (base::hasPrefix(message, kHostResultPrefix) && note == sentState && sentSkips < kNoteSkips) {
    sentSkips++;
    return {message, enabled};
  }
  sentState = note;
  sentSkips = 0;
  return {message + note, enabled};
}

base::Result<std::string> hostTools::resolve(const std::string& p, bool explicitRead) {
  if (p.empty() || p.find('\0') != std::string::npos) return std::unexpected(base::newError("invalid path"));
  // On this system the box's prefixes can also be real folders (a working folder under /work):
  // a path inside the working folder names it here, whatever its first element.
  if (hostVxmOSPath(p) && below(fs::path(root), fs::path(p).lexically_normal()).empty())
    return std::unexpected(base::newError(fmt::format(
        "{} is a Vxm OS path: it does not exist on this computer. The computer tools act on the working directory "
        "{}; for Vxm OS use [SH], or to_world/from_world (world_path) to copy between the two",
        p, root)));
  fs::path path = p;
  if (!path.is_absolute()) path = fs::path(root) / path;
  fs::path resolved = resolveExisting(path.lexically_normal());
  std::string rel = below(fs::path(root), resolved);
  if (rel.empty()) return std::unexpected(base::newError("path outside working directory"));
  if (rcProtectedPath(configFolder(), resolved.string()))
    return std::unexpected(base::newError("remote control's folder is not open to any tool"));
  // Judged as every way out judges a file: what the tools refuse here no command sends.
  if (hostCredential(p) || !judge().keptHomeWhy(resolved.string()).empty()) {
    if (explicitRead && ask("read", rel, "Explicit credential request: read " + resolved.string() + "?", true))
      return resolved.string();
    return std::unexpected(base::newError("credential file refused; requires an explicit user request for this file"));
  }
  return resolved.string();
}

bool hostTools::permit(const std::string& prompt, bool explicitRead) {
  if (!explicitRead && allowSession) return true;
  std::string answer = approve ? approve(hostSafe(prompt), explicitRead) : "deny";
  if (explicitRead) return answer == "read";
  if (answer == "session") {
    allowSession = true;
    return true;
  }
  return answer == "once";
}

bool hostTools::permitEvery(const std::string& prompt) {
  if (devicesYes) return true;
  if (!approve) return false;
  std::string answer = approve(hostSafe(prompt), false);
  return answer == "once" || answer == "session";
}

namespace {

hostPeer& peerHook() {
  static hostPeer hook;
  return hook;
}

}  // namespace

void installHostPeer(hostPeer p) { peerHook() = std::move(p); }

namespace {
hostOpener& openerHook() {
  static hostOpener h;
  return h;
}
}  // namespace

void installHostOpener(hostOpener o) { openerHook() = std::move(o); }

std::shared_ptr<hostOpenBroker> hostOpenerFor(const hostTools& t) {
  if (!t.origin || !openerHook()) return nullptr;
  return openerHook()(t, t.origin());
}

namespace {
hostGitRelay& gitRelayHook() {
  static hostGitRelay h;
  return h;
}
}  // namespace

void installHostGitRelay(hostGitRelay r) { gitRelayHook() = std::move(r); }

std::shared_ptr<hostOpenBroker> hostGitRelayFor(const hostTools& t, const base::Context& ctx) {
  if (!t.login || !gitRelayHook()) return nullptr;
  return gitRelayHook()(t, ctx);
}

openOrigin cliOpenOrigin(const client& c) {
  openOrigin o;
  plat::FileInfo fi;
  o.kind = plat::statPath(configDirOf(c.settings) + "/lent-login", false, fi) ? "own" : "lent";
  o.session = plat::getEnv("VXM_SESSION_ID");
  if (c.store)
    if (auto login = c.store->load(c.server)) o.account = login->Email;
  return o;
}

hostResult hostTools::peerTool(const base::Context& ctx, const hostResult& args) {
  if (!peerHook()) return hostErr("peer calls are unavailable in this client");
  return peerHook()(*this, ctx, args);
}

judgement& hostTools::judge() {
  if (!judged) judged = std::make_shared<judgement>();
  return *judged;
}

hostResult hostTools::execute(const base::Context& ctx, const hostResult& args) {
  if (!enabled) return hostErr("toolcalls off; ask the user for /toolcalls on");
  judged = std::make_shared<judgement>();
  calls++;
  if (calls > kCallLimit) return hostErr("tool call limit (32 per user turn)");
  const std::string tool = str(args, "tool");

  if (tool == "not_run") {
    calls--;
    if (args.is_object() && args.contains("later") && args["later"].is_boolean() && args["later"].get<bool>())
      return {{"ok", true}, {"later", true}, {"output", "(runs in Vxm OS after the computer's calls)"}};
    return {{"ok", false}, {"not_run", true}, {"error", str(args, "error", "not run: nothing ran for this call")}};
  }
  if (tool == "list" || tool == "glob" || tool == "grep") return search(tool, args);
  if (tool == "run") return command(ctx, str(args, "command"), num(args, "timeout", 30));
  if (tool == "publish") return publishTool(ctx, args);
  if (tool == "peer") return peerTool(ctx, args);
  if (tool == "devices") {
    if (!devices) return hostErr("this client cannot reach other devices");
    hostAskFn askFn = [this](const std::string& text) { return ask("devices", text, text, false); };
    hostAskFn every = [this](const std::string& text) { return permitEvery(text); };
    return devices(ctx, args, askFn, every, log.get());
  }
  const bool isRead = tool == "read", isToWorld = tool == "to_world";
  if (!isRead && !isToWorld && tool != "edit" && tool != "write" && tool != "from_world")
    return hostErr(fmt::format(
        "unknown tool {} (read, write, edit, list, glob, grep, run, to_world, from_world, publish, peer, devices)",
        base::quote(tool)));

  auto resolved = resolve(str(args, "path"), isRead || isToWorld);
  if (!resolved) return hostErr(resolved.error());
  std::string rel = below(fs::path(root), fs::path(*resolved));
  if ((isRead || isToWorld) && readDeniedSay(rel, true))
    return hostErr("denied by this run's policy (--deny read:...)");
  if (isRead) {
    int64_t start = num(args, "start", 1), limit = num(args, "limit", 200);
    if (start < 1 || limit < 1 || limit > 1000) return hostErr("start >= 1; limit 1..1000");
    return readTool(*resolved, args);
  }
  if (tool == "edit") return editTool(*resolved, rel, args);
  if (tool == "write") return writeTool(*resolved, rel, args);
  if (isToWorld) return toWorld(*resolved, rel, args);
  return fromWorld(*resolved, rel, args);
}

}  // namespace vxm
