// The containment self-test: the probe runs in the sandbox exactly as a job would and tries
// to reach the runner's token, the device keys and the config folder.
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "core/client.h"
#include "core/procs.h"
#include "hosttools/contain.h"
#include "internal.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "runner/runner.h"

namespace vxm {

namespace fs = std::filesystem;

std::string runnerHide(const std::string& configFolder, bool hide) {
  std::error_code ec;
  fs::path abs = fs::absolute(configFolder, ec);
  if (!hide || ec || configFolder.empty()) return "";
  std::string p = winNorm(abs.string());
  plat::FileInfo fi;
  if (plat::statPath(p, true, fi) || fi.type != plat::FileType::directory) return "";
  return p;
}

selfTest runnerSelfTest(client&, const std::string& configFolder, const runnerConf& r) {
  selfTest t;
  if (r.noContain) return {"off", "registered with --no-contain", ""};
  std::string exe = plat::executablePath();
  if (exe.empty()) return {"failed", "the path of this program is not known", ""};
  bool withToken = !r.token.empty();
  std::string target;
  bool probeFile = false;
  if (withToken) {
    target = runnerFile(configFolder, r.project, r.name);
  } else {
    target = runnersDir(configFolder) + "/.probe";
    if (!base::makeDirs(runnersDir(configFolder), 0700)) {
      (void)rcLabelDir(configFolder, configFolder + "/remote");
      probeFile = !base::writeFileAtomic(target, "probe", 0600);
    }
  }
  t.hide = runnerHide(configFolder, withToken);
  std::vector<std::string> args{"__runner-probe", target};
  for (const auto& e : splitPathList(t.hide))
    if (!e.empty()) args.push_back(e);
  // The probe is a job in every way: a folder of its own to work in, the job's environment and
  // its circle, so what it reaches is what a job would.
  const std::string folder = plat::makeTempDir(plat::tempDir() + "/vxm-probe-").value_or("");
  command cmd = quietCommand(exe, args);
  cmd.dir = folder;
  cmd.env = jobEnv(runEnvironment(), r, claimedJob{}, folder, t.hide, configFolder);
  auto done = [&](std::string state, std::string detail) {
    std::error_code ec;
    if (probeFile) fs::remove(target, ec);
    if (!folder.empty()) fs::remove_all(folder, ec);
    t.state = std::move(state);
    t.detail = std::move(detail);
    return t;
  };
  if (folder.empty()) return done("failed", "no folder for the probe");
  if (base::Error e = containCmd(cmd)) return done("failed", e.text());
  plat::Pipe p;
  if (plat::makePipe(p)) return done("failed", "no pipe for the probe");
  cmd.stdoutFd = cmd.stderrFd = p.write.get();
  cmd.stdinFd = -1;
  if (base::Error e = cmd.start()) return done("failed", e.text());
  p.write.reset();
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = plat::readSome(p.read.get(), buf);
    if (n.err || n.n == 0) break;
    if (out.size() < 65536) out.append(buf, static_cast<size_t>(n.n));
  }
  auto code = cmd.wait();
  std::string text(base::trimSpace(out));
  if (code && *code == 0 && base::hasPrefix(text, "blocked")) return done("ok", text);
  // Said as the probe saw it: the file it read, or the folder it listed and what it held.
  if (base::hasPrefix(text, "READ: ")) {
    std::string seen = text.substr(6);
    seen = seen.substr(0, seen.find('\n'));
    return done("failed", "a contained job " + seen);
  }
  std::string why = code ? "exit status " + std::to_string(*code) : code.error().text();
  return done("failed", std::string(base::trimSpace(text + " " + why)));
}

int runnerProbeMain(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  auto say = [](const std::string& line) { (void)plat::writeAll(1, line + "\n"); };
  if (base::readFile(args[0], 1 << 20)) {
    say("READ: could read " + args[0]);
    return 3;
  }
  std::vector<std::string> places{fs::path(args[0]).parent_path().parent_path().string()};
  places.insert(places.end(), args.begin() + 1, args.end());
  for (const auto& d : places) {
    std::vector<plat::DirEntry> entries;
    if (d.empty() || plat::listDir(d, entries) || entries.empty()) continue;
    std::string names;
    for (size_t i = 0; i < entries.size() && i < 5; i++) names += (i ? ", " : "") + entries[i].name;
    if (entries.size() > 5) names += " and " + std::to_string(entries.size() - 5) + " more";
    say("READ: could list " + d + " (" + names + ")");
    return 3;
  }
  say("blocked: the runner's token, the device keys and this computer's vxm login are out of reach");
  return 0;
}

}  // namespace vxm
