// Contained commands: the rewriting of a command to run through `vxm __contain`, and the
// helper itself, which enters the sandbox and then starts the command.
#include "hosttools/contain.h"

#include "hosttools/secrets.h"
#include "hosttools/toolplaces.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/account.h"
#include "core/kids.h"
#include "core/loginstore.h"
#include "core/settings.h"
#include "msys.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "plat/procinfo.h"
#include "plat/sandbox.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCannotContain =
    "this computer cannot keep a model's command away from the device keys, so it was not run";

// The devices a shell writes to in the course of things, of the command's own /dev: its
// terminal (none until it opens one of its own) and the terminals it opens itself, in an
// instance of its own. The person's terminals are not in that /dev at all.
constexpr std::array<std::string_view, 7> kDevices = {"/dev/null",    "/dev/zero", "/dev/full", "/dev/random",
                                                      "/dev/urandom", "/dev/tty",  "/dev/pts"};

std::string absClean(const std::string& p) {
  if (p.empty()) return p;
  if (p[0] == '/') return winNorm(p);
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return winNorm(ec ? p : a.string());
}

bool isFile(const std::string& path) {
  plat::FileInfo fi;
  return !plat::statPath(path, true, fi) && fi.type != plat::FileType::directory;
}

// The runtime folder as the sockets in it are named: $XDG_RUNTIME_DIR whoever owns it.
std::string runtimeFolder() {
  std::string r = plat::getEnv("XDG_RUNTIME_DIR");
  return !r.empty() && r[0] == '/' ? r : plat::runtimeDir();
}

// The shared folders every program writes to and leaves sockets in: a contained command gets
// its own, empty ones.
constexpr std::array<std::string_view, 3> kPrivateDirs = {"/tmp", "/var/tmp", "/dev/shm"};

// The variable a contained command's starter passes the sign-ins it knows of in: the starter
// may see folders (CLAUDE_CONFIG_DIR, say) that the command's own environment no longer names.
constexpr std::string_view kLoginsVar = "VXM_CONTAIN_LOGINS";
// The home folders of whoever started the command, for a command that runs with a HOME of
// its own; and that one's protected places, which no folder of the command's settings names.
constexpr std::string_view kHomesVar = "VXM_CONTAIN_HOMES";
constexpr std::string_view kOwnerVar = "VXM_CONTAIN_OWNER";
// "others" for a command run for another person (a share's terminal): the owner's tool places
// stay out of its sight too.
constexpr std::string_view kCircleVar = "VXM_CONTAIN_CIRCLE";
// The temporary folder the starter chose for the command's circle: the person's own commands
// share one, each share of the computer with another person has one of its own.
constexpr std::string_view kTmpVar = "VXM_CONTAIN_TMP";
// The folder another person's command calls its own (a share's home, a group chat's folder):
// it shows and takes writes; nothing else of the owner's does.
constexpr std::string_view kOwnVar = "VXM_CONTAIN_OWN";
// The folder of the one credential relay made for this command: no other command reaches it.
constexpr std::string_view kRelayVar = "VXM_CONTAIN_RELAY";
// Where the circles' temporary folders and the relays' folders lie, as the starter found it
// (the helper's own TMPDIR is already the circle's folder).
constexpr std::string_view kCirclesVar = "VXM_CONTAIN_CIRCLES";
// Set in a contained command's environment: what it cannot see there says nothing of the
// computer (a sign-in hidden is not a sign-in missing).
constexpr std::string_view kInsideVar = "VXM_CONTAINED";

// A build job's own folder, named by the runner that starts it: the one folder of the job
// places (VXM_CONTAIN_JOBS) left in sight, and the one labelled folder it writes to.
std::string jobFolder() {
  std::string own = absClean(std::string(base::trimSpace(plat::getEnv("VXM_CONTAIN_JOB"))));
  return !own.empty() && own[0] == '/' && !winIsRoot(own) ? own : "";
}

// The sign-ins the starter knew of (VXM_CONTAIN_LOGINS), added to `out`.
void addPassedLogins(std::vector<std::string>& out) {
  auto add = [&](const std::string& c) {
    if (!c.empty() && c[0] == '/' && !winIsRoot(c) && std::find(out.begin(), out.end(), c) == out.end())
      out.push_back(c);
  };
  for (const auto& e : splitPathList(plat::getEnv(std::string(kLoginsVar).c_str()))) {
    std::string c = absClean(e);
    add(c);
    // A sign-in the starter knew of behind a link is hidden where it really lies too.
    std::error_code ec;
    if (fs::is_symlink(c, ec))
      if (fs::path real = fs::canonical(c, ec); !ec) add(real.string());
  }
}

// Whether the command is another person's (a share's program, a runner's job): it sees none of
// the owner's home folders, not even the tool places.
bool othersCommand() {
  return !jobFolder().empty() || !plat::getEnv(std::string(kOwnerVar).c_str()).empty() ||
         !plat::getEnv(std::string(kOwnVar).c_str()).empty() ||
         plat::getEnv(std::string(kCircleVar).c_str()) == "others";
}

// The absolute folders of a ":"-separated variable, cleaned; the root never.
std::vector<std::string> foldersOf(std::string_view var) {
  std::vector<std::string> out;
  for (const auto& e : splitPathList(plat::getEnv(std::string(var).c_str()))) {
    std::string p = absClean(std::string(base::trimSpace(e)));
    if (!p.empty() && p[0] == '/' && !winIsRoot(p) && std::find(out.begin(), out.end(), p) == out.end())
      out.push_back(p);
  }
  return out;
}

// What another person's command calls its own: a job's folder, the folder its starter named, and
// the home of a program that runs with settings of its own.
// Each where it really lies: the sandbox brings back nothing reached through a link.
std::vector<std::string> ownFolders() {
  std::vector<std::string> named = foldersOf(kOwnVar);
  if (std::string job = jobFolder(); !job.empty()) named.push_back(job);
  if (!plat::getEnv(std::string(kOwnerVar).c_str()).empty())
    if (std::string h = absClean(plat::getEnv("HOME")); !h.empty() && h[0] == '/' && !winIsRoot(h)) named.push_back(h);
  std::vector<std::string> out;
  for (const auto& n : named) {
    std::error_code ec;
    fs::path real = fs::canonical(n, ec);
    std::string p = ec ? n : real.string();
    if (!winIsRoot(p) && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// Asked for every place against every folder as a sandbox starts: no string is made for it.
bool holdsPath(const std::string& dir, const std::string& p) {
  return dir == "/" || p == dir || (p.size() > dir.size() && p[dir.size()] == '/' && base::hasPrefix(p, dir));
}

// The words that refuse another person's command a folder of the owner's.
std::string ownersFolderWords(const std::string& dir) {
  return dir + " is the owner's folder; a share works in its own";
}

// What a contained command may not see, may see of the home folders, and may write.
base::Result<plat::SandboxSpec> containSpec(const std::string& configFolder, const std::string& tmp) {
  std::string cfg = absClean(configFolder);
  std::string run = absClean(runtimeFolder());
  auto labels = rcLabelsIn(cfg);
  if (!labels) return std::unexpected(base::errorf("the folder labels could not be read: {}", labels.error()));
  auto ids = rcLabelIdsIn(cfg);
  if (!ids) return std::unexpected(base::errorf("the folder labels could not be read: {}", ids.error()));
  std::error_code ec;
  const std::string cwd = absClean(fs::current_path(ec).string());
  const std::string job = jobFolder();
  const bool others = othersCommand();
  const std::vector<std::string> own = others ? ownFolders() : std::vector<std::string>();
  auto inOwn = [&](const std::string& p) {
    return std::any_of(own.begin(), own.end(), [&](const std::string& o) { return holdsPath(o, p); });
  };
  std::vector<std::string> places = rcProductPlaces(configFolder);

  plat::SandboxSpec spec;
  auto env = [](const std::string& name) { return plat::getEnv(name.c_str()); };
  for (const auto& [dir, label] : *labels) {
    // Another person's command gets none of the owner's open folders, wherever they lie: each is
    // covered, empty. A build job writes in its own folder only.
    if (label == "open" && others && (job.empty() || !holdsPath(job, dir))) {
      if (!inOwn(dir) && !winIsRoot(dir)) spec.covered.push_back(dir);
      continue;
    }
    // A label that would not be given today (the home folder moved, say) opens nothing.
    if (label != "open" || !rcLowLabelWhy(dir, env, cfg, places).empty()) continue;
    plat::SandboxLabelled l{dir};
    if (auto id = ids->find(dir); id != ids->end()) std::tie(l.dev, l.ino) = id->second;
    spec.labelled.push_back(l);
    spec.keep.push_back(dir);
  }
  if (!tmp.empty()) spec.writable.push_back(tmp);
  // The folders another person's command calls its own (its share's home) take its writes; a
  // job's folder does through its label, which checks it is still the folder labelled.
  std::error_code jobEc;
  const fs::path jobReal = job.empty() ? fs::path() : fs::canonical(job, jobEc);
  for (const auto& o : own)
    if (o != job && (jobEc || o != jobReal.string())) spec.writable.push_back(o);
  // The one credential relay made for this command is reached by it alone.
  for (const auto& r : foldersOf(kRelayVar)) spec.writable.push_back(r);
  spec.writable.insert(spec.writable.end(), kDevices.begin(), kDevices.end());
  spec.privateDirs.assign(kPrivateDirs.begin(), kPrivateDirs.end());
  // What the command's own work needs shows wherever it lies: its working folder and this
  // program (read-only, so a command can still call vxm when it was installed or built in a
  // home or a temporary folder). Of the program's folder only the program shows: it may be
  // ~/Downloads, keys and all. Another person's command working in a shared temporary folder
  // works in its own private one.
  if (!tmp.empty() && !winIsRoot(tmp)) spec.keep.push_back(tmp);
  const bool privateCwd = std::find(kPrivateDirs.begin(), kPrivateDirs.end(), cwd) != kPrivateDirs.end();
  if (!cwd.empty() && !winIsRoot(cwd) && !(others && privateCwd)) spec.keep.push_back(cwd);
  if (std::string self = plat::executablePath(); !self.empty() && !winIsRoot(self)) spec.keep.push_back(self);
  // So does the desk host's stand-in for this program in the config folder (its "bin"), which
  // the person's own commands find first on their PATH: it names a program, nothing secret.
  if (plat::FileInfo fi; !others && !plat::statPath(cfg + "/bin", false, fi) && fi.type == plat::FileType::directory)
    spec.keep.push_back(cfg + "/bin");

  // Every home folder is covered, also one the working folder is or holds (that folder then
  // shows nothing of it: give the chat a project folder). The person's own model gets the tool
  // places back. What another person's command calls its own (a share's private home) is no
  // home to cover.
  std::vector<std::string> mine = containHomes();
  std::erase_if(mine, inOwn);
  std::vector<std::string> homes = mine;
  for (const auto& h : plat::accountHomes())
    if (std::string c = absClean(h); std::find(homes.begin(), homes.end(), c) == homes.end() && !inOwn(c))
      homes.push_back(c);
  auto holds = holdsPath;
  const std::string ownHome =
      others && !plat::getEnv(std::string(kOwnerVar).c_str()).empty() ? absClean(plat::getEnv("HOME")) : std::string();
  bool cwdCovered = false;
  for (const auto& h : homes) {
    if (h == ownHome && holds(cwd, h)) continue;
    spec.covered.push_back(h);
    cwdCovered = cwdCovered || holds(cwd, h);
  }
  // Every folder of /home is someone's home: one mount covers them all.
  if (plat::FileInfo fi; !plat::statPath("/home", true, fi) && fi.type == plat::FileType::directory) {
    spec.covered.push_back("/home");
    cwdCovered = cwdCovered || holds(cwd, "/home");
  }
  // Until the places in sight are known: nothing of a home comes back with it.
  if (cwdCovered) std::erase(spec.keep, cwd);
  // The account's runtime folder, whatever XDG_RUNTIME_DIR says (podman keeps its logins there).
  if (std::string r = "/run/user/" + std::to_string(plat::ownUid()); r != run)
    if (plat::FileInfo fi; !plat::statPath(r, false, fi) && fi.type == plat::FileType::directory)
      spec.covered.push_back(r);
  // The circles' temporary folders and the relays' lie together, each in sight of its own
  // commands alone: where no runtime folder holds them, their folder is covered like it.
  if (std::string circles = absClean(plat::getEnv(std::string(kCirclesVar).c_str()));
      !circles.empty() && circles[0] == '/' && !winIsRoot(circles))
    spec.covered.push_back(circles);
  // A place the person's policy opened comes back too (VXM_CONTAIN_SHOW), for the person's own.
  for (const auto& e : splitPathList(others ? "" : plat::getEnv("VXM_CONTAIN_SHOW"))) {
    std::string o = absClean(e);
    if (!o.empty() && o[0] == '/' && !winIsRoot(o)) spec.keep.push_back(o);
  }
  std::vector<std::string> mineShown;
  if (!others) {
    toolSight sight = toolSightIn(mine);
    mineShown = sight.bound;
    for (auto& c : sight.copies) spec.files.push_back({std::move(c.path), std::move(c.text)});
    // A package manager's own settings in a tool folder: its folder is covered, the rest of it
    // comes back.
    for (auto& c : sight.covers) {
      spec.covered.push_back(c.folder);
      spec.keep.insert(spec.keep.end(), c.back.begin(), c.back.end());
    }
  }
  // The places the policy opened, read once: they are asked of every key-like name below.
  std::vector<std::string> shown;
  for (const auto& e : splitPathList(others ? "" : plat::getEnv("VXM_CONTAIN_SHOW")))
    if (std::string o = absClean(e); !o.empty() && o[0] == '/') shown.push_back(std::move(o));
  auto opened = [&](const std::string& p) {
    return std::any_of(shown.begin(), shown.end(), [&](const std::string& o) { return holds(o, p); });
  };
  // The entries of a folder but the keys and tokens by their name alone (id_rsa, *.pem, .env...),
  // which stay out unless the policy shows them; whether any stayed out.
  auto entriesBut = [&](const std::string& dir, const std::set<std::string>& names, std::vector<std::string>& out) {
    std::vector<plat::DirEntry> entries;
    if (plat::listDir(dir, entries)) return false;
    bool left = false;
    for (const auto& e : entries) {
      const std::string p = dir + "/" + e.name;
      if (names.count(e.name) || (secretName(e.name) && !opened(p))) left = true;
      else out.push_back(p);
    }
    return left;
  };
  // The tool places come back. A tool folder with a key by its name at its top comes back entry
  // by entry without it: what is not brought back is absent, so no rename outside brings it in.
  for (const auto& t : mineShown) {
    plat::FileInfo fi;
    std::vector<std::string> rest;
    const bool folder = !plat::statPath(t, false, fi) && fi.type == plat::FileType::directory;
    if (folder && entriesBut(t, {}, rest)) spec.keep.insert(spec.keep.end(), rest.begin(), rest.end());
    else spec.keep.push_back(t);
  }
  // Whether a place is out of sight already: in a covered folder and in nothing that comes back.
  std::vector<std::string> back = spec.keep;
  back.insert(back.end(), spec.writable.begin(), spec.writable.end());
  for (const auto& l : spec.labelled) back.push_back(l.dir);
  auto gone = [&](const std::string& p) {
    bool in = std::any_of(spec.covered.begin(), spec.covered.end(), [&](const std::string& c) { return holds(c, p); });
    return in && std::none_of(back.begin(), back.end(), [&](const std::string& k) { return holds(k, p); });
  };
  // A working folder that is or holds a home is there all the same, so the command starts in it;
  // each home in it is covered on top.
  if (cwdCovered && !winIsRoot(cwd)) spec.keep.push_back(cwd);
  // Whether the command writes in a folder: there a place cannot be covered without covering its
  // work.
  auto takesWrites = [&](const std::string& dir) {
    auto in = [&](const std::string& w) { return !w.empty() && holds(w, dir); };
    return in(cwd) || std::any_of(spec.writable.begin(), spec.writable.end(), in) ||
           std::any_of(spec.labelled.begin(), spec.labelled.end(),
                       [&](const plat::SandboxLabelled& l) { return in(l.dir); }) ||
           std::any_of(spec.privateDirs.begin(), spec.privateDirs.end(), in);
  };

  std::vector<std::string> hidden;
  // The product's own places: a place made later (a sign-in's key, a desk host started
  // afterwards) would show, so the missing ones in sight are made now, empty and private. The
  // config folder and the runtime folder are covered, so that the agent temporary folder (and a
  // folder of the command's own work) in them comes back; a folder a build runner names in
  // VXM_CONTAIN_HIDE is hidden whole, so a job does not even list the runner's settings.
  std::set<std::string> whole;
  for (const auto& e : splitPathList(plat::getEnv("VXM_CONTAIN_HIDE"))) {
    std::string p = absClean(std::string(base::trimSpace(e)));
    if (!p.empty() && p[0] == '/' && !winIsRoot(p)) whole.insert(p);
  }
  const auto inHome = [&](const std::string& p) {
    return std::any_of(homes.begin(), homes.end(), [&](const std::string& h) { return holds(h, p); });
  };
  for (const auto& p : places) {
    // What another person's command calls its own holds its own settings, not the owner's.
    if (p.empty() || winIsRoot(p) || gone(p) || inOwn(p)) continue;
    // Nothing is made in a home folder.
    if (plat::FileInfo fi; plat::statPath(p, false, fi) && !inHome(p)) (void)plat::makeFolders(p, 0700);
    if ((p == cfg || p == run) && !whole.count(p)) spec.covered.push_back(p);
    else hidden.push_back(p);
  }
  for (const auto& [dir, label] : *labels)
    if (label == "protect") hidden.push_back(dir);
  // Of the folders that hold build jobs' folders (the runners' work folders), a job sees only
  // its own: other jobs and other runners' checkouts stay out of sight.
  if (!job.empty())
    for (const auto& e : splitPathList(plat::getEnv("VXM_CONTAIN_JOBS"))) {
      std::string p = absClean(std::string(base::trimSpace(e)));
      if (!p.empty() && p[0] == '/' && !winIsRoot(p) && p != job) spec.covered.push_back(p);
    }
  // The protected places of whoever started a command that runs with settings of its own.
  for (const auto& e : splitPathList(plat::getEnv(std::string(kOwnerVar).c_str()))) {
    std::string p = absClean(std::string(base::trimSpace(e)));
    if (!p.empty() && p[0] == '/' && !winIsRoot(p)) spec.covered.push_back(p);
  }

  // The secret places' table where something of it still shows, hidden by covering, never by a
  // mount on a file (a tool that replaces its file by a rename outside would bring it back). The
  // folders the agents' and tools' variables name (CLAUDE_CONFIG_DIR, CARGO_HOME...) are covered
  // like a home, the tool places of the tool's own back; an agent's is made where missing, so a
  // sign-in made there later stays out. Any other place of the table that shows (a link's real
  // place, one in the XDG folders elsewhere, what the starter passed) is a folder covered, or a
  // file whose folder is covered with its other entries back. The agent programs' and this
  // product's places stay hidden whatever the policy opened.
  std::map<std::string, std::set<std::string>> filesIn;  // folder -> the names of it to leave out
  auto hideSecret = [&](const std::string& p, bool always) {
    if (gone(p) || (!always && opened(p))) return;
    plat::FileInfo fi;
    if (plat::statPath(p, false, fi)) return;
    if (fi.type == plat::FileType::directory) {
      hidden.push_back(p);
      return;
    }
    const std::string dir = fs::path(p).parent_path().string();
    // Where the command writes, covering the folder would cover its work: the file is hidden
    // where it lies.
    if (winIsRoot(dir) || takesWrites(dir)) hidden.push_back(p);
    else filesIn[dir].insert(fs::path(p).filename().string());
  };
  auto coverNamed = [&](const std::string& dir, const secretPlace& e, bool always) {
    if (gone(dir) || (!always && opened(dir)) || winIsRoot(dir)) return;
    plat::FileInfo fi;
    if (plat::statPath(dir, false, fi) && always && !inHome(dir)) (void)plat::makeFolders(dir, 0700);
    if (plat::statPath(dir, false, fi) || fi.type != plat::FileType::directory) return;
    spec.covered.push_back(dir);
    // What of the home the variable's folder stands for is a tool place comes back from it.
    std::string_view where = e.where;
    size_t cut = 0;
    for (unsigned k = 0; k < e.envSteps && cut != std::string_view::npos; k++) cut = where.find('/', cut + (k > 0));
    if (cut == std::string_view::npos || cut == 0) return;
    const std::string steps(where.substr(0, cut));
    for (const auto& t : toolPlaces())
      if (!others && t.folder && base::hasPrefix(t.where, steps + "/"))
        if (std::string p = dir + std::string(t.where.substr(cut)); !plat::statPath(p, false, fi))
          spec.keep.push_back(p);
  };
  for (const auto& w : secretPlacesFor(mine)) {
    const secretPlace& e = *w.entry;
    const bool always = e.group == kAgentSecretsGroup || e.group == kOwnSecretsGroup;
    // A place a variable names the folder of: that folder, if the place lies where it says. An
    // agent's folder a variable names itself (FLEET_CLAUDE_DIRS) is covered the same way.
    if (!e.env.empty() || !e.xdKey.empty()) {
      size_t cut = 0;
      for (unsigned k = 0; k < e.envSteps && cut != std::string_view::npos; k++) cut = e.where.find('/', cut + (k > 0));
      const std::string rest = e.envSteps == 0 || cut == std::string_view::npos ? "" : std::string(e.where.substr(cut));
      if (!rest.empty() && base::hasSuffix(w.path, rest)) {
        coverNamed(w.path.substr(0, w.path.size() - rest.size()), e, always);
        continue;
      }
      if (rest.empty() && e.folder && always) {
        coverNamed(w.path, e, always);
        continue;
      }
    }
    hideSecret(w.path, always);
  }
  std::vector<std::string> passed;
  addPassedLogins(passed);
  for (const auto& p : passed) hideSecret(p, true);
  for (const auto& [dir, names] : filesIn) {
    if (gone(dir)) continue;
    std::vector<std::string> rest;
    (void)entriesBut(dir, names, rest);
    spec.covered.push_back(dir);
    spec.keep.insert(spec.keep.end(), rest.begin(), rest.end());
  }
  std::set<std::string> seen;
  for (const auto& h : hidden) {
    std::string p = absClean(h);
    if (p.empty() || winIsRoot(p) || !seen.insert(p).second) continue;
    if (std::find(spec.covered.begin(), spec.covered.end(), p) != spec.covered.end()) continue;
    spec.hide.push_back(p);
  }
  // A config folder made now is covered now: a login written into it later stays out of sight.
  (void)plat::makeFolders(cfg, 0700);
  return spec;
}

// Why another person's command may not work in `dir`, or empty when it may: a folder in a home
// or a shared temporary folder, one of the owner's places or labelled folders, or (for an
// account other than root, whose system folders these are) one the owner's account owns. What
// the command calls its own, the root and the shared temporary folders themselves (private
// inside) are no one's.
std::string othersFolderWhy(const std::string& dir, const std::vector<std::string>& own,
                            const std::vector<std::string>& ownerPlaces,
                            const std::map<std::string, std::string>& labels) {
  std::error_code ec;
  fs::path canon = fs::canonical(dir, ec);
  const std::string real = ec ? absClean(dir) : canon.string();
  auto mine = [&](const std::string& p) {
    return std::any_of(own.begin(), own.end(), [&](const std::string& o) { return holdsPath(o, p); });
  };
  if (mine(real) || mine(absClean(dir))) return "";
  if (real == "/" || std::find(kPrivateDirs.begin(), kPrivateDirs.end(), real) != kPrivateDirs.end()) return "";
  std::vector<std::string> owners(kPrivateDirs.begin(), kPrivateDirs.end());
  owners.push_back("/home");
  for (const auto& h : containHomes()) owners.push_back(h);
  for (const auto& h : plat::accountHomes()) owners.push_back(absClean(h));
  owners.insert(owners.end(), ownerPlaces.begin(), ownerPlaces.end());
  for (const auto& [folder, label] : labels) owners.push_back(folder);
  if (std::string circles = absClean(plat::getEnv(std::string(kCirclesVar).c_str())); !circles.empty())
    owners.push_back(circles);
  const bool theirs = std::any_of(owners.begin(), owners.end(), [&](const std::string& o) {
    return !o.empty() && !winIsRoot(o) && holdsPath(o, real);
  });
  plat::FileInfo fi;
  const bool ownedHere =
      plat::ownUid() != 0 && !plat::statPath(real, true, fi) && fi.uid == static_cast<uint32_t>(plat::ownUid());
  return theirs || ownedHere ? ownersFolderWords(dir) : "";
}

base::Error enterContained(const std::string& configFolder, const std::string& tmp, plat::SandboxSpec& spec) {
  auto made = containSpec(configFolder, tmp);
  if (!made) return made.error();
  made->bindRefusal = std::move(spec.bindRefusal);
  spec = std::move(*made);
  std::string why;
  if (plat::enterSandbox(spec, why)) return base::newError(why);
  return {};
}

// Whether a folder takes the command's writes: beneath one of the sandbox's writable places, or
// in its private temporary folders where a write there holds (what comes back of the person's
// inside them is read-only).
bool writableIn(const plat::SandboxSpec& spec, const std::string& dir) {
  std::string d = absClean(dir);
  auto under = [&](const std::string& w) { return base::hasPrefix(d + "/", w + "/"); };
  if (std::any_of(spec.writable.begin(), spec.writable.end(), under) ||
      std::any_of(spec.labelled.begin(), spec.labelled.end(),
                  [&](const plat::SandboxLabelled& l) { return under(l.dir); }))
    return true;
  return std::any_of(spec.privateDirs.begin(), spec.privateDirs.end(), under) && lowCanWrite(d);
}

bool isFileHere(const std::string& path) { return isFile(path); }

}  // namespace

std::vector<std::string> containHomes() {
  std::vector<std::string> out;
  auto add = [&](const std::string& h) {
    std::string c = winNorm(h);
    if (c.empty() || c[0] != '/' || winIsRoot(c) || std::find(out.begin(), out.end(), c) != out.end()) return;
    out.push_back(c);
  };
  add(plat::getEnv("HOME"));
  add(plat::accountHome());
  for (const auto& e : splitPathList(plat::getEnv(std::string(kHomesVar).c_str()))) add(e);
  return out;
}

std::string containHomesNote(const std::string& workFolder) {
  const std::string note = toolPlacesNote(toolPlacesIn(containHomes()), false);
  const std::string w = absClean(workFolder);
  std::vector<std::string> homes = containHomes();
  for (const auto& h : plat::accountHomes()) homes.push_back(absClean(h));
  homes.push_back("/home");
  if (w.empty() || std::none_of(homes.begin(), homes.end(), [&](const std::string& h) {
        return winIsRoot(w) || h == w || base::hasPrefix(h, w + "/");
      }))
    return note;
  return "the working folder " + w +
         " is a home folder or holds one, and a contained command sees nothing of a home but its tool places: "
         "there it finds no file of the person's and writes nowhere; give the chat a project folder of its own. " +
         note;
}

std::string containOthersFolderWhy(const std::string& dir, const std::string& configFolder, const std::string& own) {
  auto labels = rcLabelsIn(configFolder);
  // A registry that cannot be read cannot say which folders are the owner's: none is lent.
  if (!labels) return ownersFolderWords(dir);
  return othersFolderWhy(dir, own.empty() ? std::vector<std::string>() : std::vector<std::string>{absClean(own)},
                         rcProductPlaces(configFolder), *labels);
}

std::vector<std::string> containAgentLogins() {
  std::vector<std::string> out;
  for (const auto& w : secretPlacesFor(containHomes()))
    if (w.entry->group == kAgentSecretsGroup) out.push_back(w.path);
  addPassedLogins(out);
  return out;
}

std::vector<std::string> rcProductPlaces(const std::string& configFolder) {
  std::vector<std::string> out = rcContainedDirs(configFolder);
  auto add = [&](const std::string& p) {
    std::string c = absClean(p);
    if (!c.empty() && !winIsRoot(c) && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  const std::string& cfg = configFolder;
  std::string home = plat::homeDir();
  add(cfg);
  // The desk host's data and state folders (its socket, tabs, logins of each tab).
  add(deskDataDir());
  add(kidsRoot(cfg));
  add(plat::getEnv("VEXMOOR_ZEZAZE_DIR"));
  if (!home.empty()) add(home + "/.config/vexmoor/zezaze");
  add(cfg + "/zezaze");
  // The agent-session folder, which holds the lent-login socket too.
  add(plat::getEnv("VEXMOOR_XD_DIR"));
  if (!home.empty()) add(home + "/.config/vexmoor/xd");
  add(cfg + "/xd");
  // The terminal's sockets, in the folder the pane tools find them in.
  std::string term = plat::getEnv("VEXMOOR_TERM_RUNTIME_DIR");
  add(term.empty() ? plat::termSocketFolder() : term);
  // The terminal windows' command pipes (a contained command must not hand an unsandboxed
  // shell a command to run), one folder per test configuration too.
  if (std::string run = runtimeFolder(); !run.empty()) {
    const std::string mine = "vexmoor-term-" + std::to_string(plat::ownUid());
    add(run + "/" + mine);
    std::vector<plat::DirEntry> entries;
    if (!plat::listDir(run, entries))
      for (const auto& e : entries)
        if (e.name.compare(0, mine.size() + 1, mine + "-") == 0) add(run + "/" + e.name);
  }
  // The per-user key that seals the stored logins.
  if (std::string data = plat::dataHome(); !data.empty()) add(data + "/vexmoor-protect");
  // The runtime folder: the relay, agent and session sockets.
  add(runtimeFolder());
  return out;
}

std::pair<std::string, bool> envGetFold(const std::vector<std::string>& env, const std::string& name) {
  std::pair<std::string, bool> out{"", false};
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos && e.compare(0, eq, name) == 0 && eq == name.size()) out = {e.substr(eq + 1), true};
  }
  return out;
}

base::Result<std::vector<std::string>> containArgv(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(base::newError("nothing to run"));
  std::string self = plat::executablePath();
  if (self.empty()) return std::unexpected(base::newError(std::string(kCannotContain)));
  std::vector<std::string> out{self, "__contain", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

base::Error containWrap(command& cmd) {
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  auto wrapped = containArgv(argv);
  if (!wrapped) return wrapped.error();
  cmd.program = (*wrapped)[0];
  cmd.args.assign(wrapped->begin() + 1, wrapped->end());
  if (!cmd.env) cmd.env = runEnvironment();
  return {};
}

namespace {

std::string joinPaths(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& p : list) out += (out.empty() ? "" : ":") + p;
  return out;
}

}  // namespace

namespace {

// The temporary folder of a command's circle: the owner's agent folder, or a share's own.
std::string circleTmp(const std::string& share) { return share.empty() ? containTmp() : containShareTmp(share); }

std::string circlesFolder();

}  // namespace

std::vector<std::string> containEnv(const std::string& share) {
  const std::string tmp = circleTmp(share);
  std::vector<std::string> env = {"VXM_AGENT_CONTEXT=1",
                                  "TMPDIR=" + tmp,
                                  std::string(kTmpVar) + "=" + tmp,
                                  std::string(kLoginsVar) + "=" + joinPaths(containAgentLogins()),
                                  std::string(kHomesVar) + "=" + joinPaths(containHomes()),
                                  std::string(kCirclesVar) + "=" + circlesFolder()};
  // A share's program is another person's, however it reached this computer (a terminal, a
  // job, an ssh session): none of the owner's home folders shows, tool places neither.
  if (!share.empty()) env.emplace_back(kContainOthers);
  return env;
}

std::vector<std::string> containOwnerEnv(const std::string& configFolder, const std::string& share) {
  return {std::string(kTmpVar) + "=" + circleTmp(share),
          std::string(kLoginsVar) + "=" + joinPaths(containAgentLogins()),
          std::string(kHomesVar) + "=" + joinPaths(containHomes()), std::string(kCirclesVar) + "=" + circlesFolder(),
          std::string(kOwnerVar) + "=" + joinPaths(rcProductPlaces(configFolder))};
}

std::vector<std::string> containShareEnv(std::vector<std::string> env, const std::string& share,
                                         const std::string& home, const std::string& ownerConfig) {
  // The places programs derive from HOME are the share's too: none of the owner's is named.
  std::erase_if(env, [](const std::string& e) {
    for (const char* name : {"XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME=", "XDG_CACHE_HOME="})
      if (base::hasPrefix(e, name)) return true;
    return false;
  });
  env = envSet(env, containEnv(share));
  env = envSet(env, containOwnerEnv(ownerConfig, share));
  return envSet(env, {"HOME=" + home, "VEXMOOR_CONFIG_DIR=" + home + "/config", std::string(kOwnVar) + "=" + home});
}

base::Error containCmd(command& cmd, const std::string& share) {
  if (!share.empty() && containShareTmp(share).empty())
    return base::newError(std::string(kCannotContain) + ": the share has no temporary folder of its own");
  if (base::Error e = containWrap(cmd)) return e;
  // An environment list keeps the first of two equal names here, so the entries replace.
  cmd.env = envSet(*cmd.env, containEnv(share));
  return {};
}

namespace {

// Whether the path is, as it stands, a real folder of ours that nobody else may enter.
bool privateHere(const std::string& dir) {
  plat::FileInfo fi;
  return !plat::statPath(dir, false, fi) && fi.type == plat::FileType::directory &&
         fi.uid == static_cast<uint32_t>(plat::ownUid()) && fi.mode == 0700;
}

// A real 0700 folder of ours at `dir`. A fixed name in a shared temporary folder could be
// someone else's (or a link): it is used only once it proves to be a real 0700 folder of ours,
// else a folder made beside it ("NAME-XXXXXX") is, the same one each time while it stays what it
// was made as: the first such folder that is still a private folder of ours. One removed
// meanwhile (the temporary folder cleaned) is never handed out again; nobody else can make a
// folder that passes for ours.
std::string privateOrFresh(const std::string& dir) {
  std::string at = dir;
  if (plat::ensurePrivateDir(at)) {
    const std::string parent = fs::path(at).parent_path().string(), name = fs::path(at).filename().string() + "-";
    std::vector<plat::DirEntry> entries;
    std::vector<std::string> made;
    if (!plat::listDir(parent, entries))
      for (const auto& e : entries)
        if (e.type == plat::FileType::directory && e.name.size() == name.size() + 6 && base::hasPrefix(e.name, name) &&
            privateHere(parent + "/" + e.name))
          made.push_back(parent + "/" + e.name);
    std::sort(made.begin(), made.end());
    at = made.empty() ? plat::makeTempDir(at + "-").value_or("") : made.front();
    if (at.empty()) return "";
  }
  std::error_code ec;
  fs::path real = fs::canonical(at, ec);
  return ec ? at : real.string();
}

// Where the circles' temporary folders and the relays' folders lie: the runtime folder, else
// "vxm-circles-UID" in the temporary folder, private the same way. Every contained command has
// it covered, so each sees there only what is its own, whatever TMPDIR names.
std::string circlesFolder() {
  if (std::string run = plat::runtimeDir(); !run.empty()) {
    std::error_code ec;
    fs::path real = fs::canonical(run, ec);
    return ec ? run : real.string();
  }
  return privateOrFresh(plat::tempDir() + "/vxm-circles-" + std::to_string(plat::ownUid()));
}

// A temporary folder of ours named `name` in the circles' folder.
std::string privateTmp(const std::string& name) {
  const std::string root = circlesFolder();
  return root.empty() ? "" : privateOrFresh(root + "/" + name);
}

}  // namespace

std::string containTmp() { return privateTmp("vxm-agent"); }

std::string containRelayFolder() {
  const std::string root = circlesFolder();
  return root.empty() ? "" : plat::makeTempDir(root + "/vxm-relay-").value_or("");
}

std::string containShareTmp(const std::string& share) {
  // The share's name becomes one step of a path: nothing else may come of it.
  if (share.empty() || share.size() > 64 ||
      !std::all_of(share.begin(), share.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
    return "";
  return privateTmp("vxm-share-" + share);
}

bool containedHere() { return plat::getEnv(std::string(kInsideVar).c_str()) == "1"; }

bool lowCanWrite(const std::string& folder) {
  if (folder.empty()) return false;
  std::string probe = folder + "/.vxm-w-" + std::to_string(plat::currentPid());
  if (!plat::openFd(probe, plat::oflags::write | plat::oflags::create | plat::oflags::exclusive, 0600)) return false;
  (void)plat::removeFile(probe);
  return true;
}

base::Error lowerOwnToken(const std::string& configFolder) {
  plat::SandboxSpec spec;
  return enterContained(configFolder, containTmp(), spec);
}

int containHelperMain(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "--") {
    (void)plat::writeAll(2, "vxm: __contain needs a command\n");
    return 126;
  }
  // Descriptors the caller left open (a socket to an outside listener) would carry the command
  // past every check; the sandbox's init closes them again before the command starts.
  plat::closeInheritedOnExec();
  // A relative home folder would put every hidden place somewhere else than where the programs
  // look for it.
  if (std::string h = plat::getEnv("HOME"); !h.empty() && h[0] != '/') {
    (void)plat::writeAll(2, "vxm: " + std::string(kCannotContain) + ": the home folder " + h + " is not absolute\n");
    return 126;
  }
  // The sandbox's own role has no client: its settings are the ones its environment names,
  // which the process that started it built from its client's.
  const std::string cfg = configDirOf(settingsFromEnv());
  auto [env, program] = msysMove(plat::environment(), args[1], msysMirror, isFileHere);
  // The program is looked up on the moved search path, as the command itself would.
  auto [path, hasPath] = envGetFold(env, "PATH");

  // Made before the sandbox: a folder missing when the rules are laid down gets no rule. A
  // build job shares no temporary folder with other commands: its private /tmp is its own.
  const bool job = !jobFolder().empty();
  // Another person's command works in a folder of its own, never in one of the owner's.
  if (othersCommand()) {
    std::error_code ec;
    const std::string cwd = absClean(fs::current_path(ec).string());
    auto labels = rcLabelsIn(cfg);
    std::vector<std::string> owners = rcProductPlaces(cfg);
    for (const auto& p : foldersOf(kOwnerVar)) owners.push_back(p);
    const std::string why = labels ? othersFolderWhy(cwd, ownFolders(), owners, *labels) : ownersFolderWords(cwd);
    if (!why.empty()) {
      (void)plat::writeAll(2, "vxm: " + why + "\n");
      return 126;
    }
  }
  // The starter's folder for the command's circle, when it named one: another person's
  // commands never fall back on the owner's (without one, their private /tmp is their own).
  const bool named = plat::hasEnv(std::string(kTmpVar).c_str());
  const bool ownTmp = job || (!named && othersCommand());
  std::string tmp;
  if (!ownTmp) {
    // It must be a real, private folder of ours.
    tmp = named ? plat::getEnv(std::string(kTmpVar).c_str()) : containTmp();
    if (named && (tmp.empty() || tmp[0] != '/' || plat::ensurePrivateDir(tmp = absClean(tmp)))) {
      (void)plat::writeAll(2, "vxm: " + std::string(kCannotContain) + ": the temporary folder " + tmp +
                                  " is not a private folder of this account\n");
      return 126;
    }
  }
  plat::SandboxSpec spec;
  // A group chat's command may listen on loopback only; the sentence is the sandbox's, not the
  // command's.
  spec.bindRefusal = plat::getEnv("VXM_CONTAIN_BIND_REFUSAL");
  for (const char* name : {"VXM_CONTAIN_BIND_REFUSAL=", "VXM_CONTAIN_LOGINS=", "VXM_CONTAIN_JOB=", "VXM_CONTAIN_JOBS=",
                           "VXM_CONTAIN_HOMES=", "VXM_CONTAIN_OWNER=", "VXM_CONTAIN_CIRCLE=", "VXM_CONTAIN_TMP=",
                           "VXM_CONTAIN_OWN=", "VXM_CONTAIN_RELAY=", "VXM_CONTAIN_CIRCLES="})
    std::erase_if(env, [&](const std::string& e) { return base::hasPrefix(e, name); });
  // From here this process stands in a PID namespace of its own making, where no process can
  // start before init or after init has gone: it leaves at once, so no exit handler (a leak
  // checker's, for one) tries to.
  if (base::Error e = enterContained(cfg, tmp, spec)) {
    (void)plat::writeAll(2, "vxm: " + std::string(kCannotContain) + ": " + e.text() + "\n");
    plat::exitNow(126);
  }

  // What would lead the command to the person's other programs: the display, the desktop bus,
  // the terminal multiplexer, the ssh and gpg agents. And this program's own secrets: the
  // service token (or its file), an agent's hook key and socket, the lent sign-in's switch.
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "TMUX", "SSH_AUTH_SOCK",
        "GPG_AGENT_INFO", "VEXMOOR_TOKEN", "VEXMOOR_TOKEN_FILE", "VEXMOOR_XD_KEY", "VEXMOOR_XD_HOOK", "VEXMOOR_LEND"})
    std::erase_if(env, [&](const std::string& e) { return base::hasPrefix(e, std::string(name) + "="); });
  // The chat's temporary folder is the command's; TEMP and TMP follow it when they would take
  // no writes.
  if (!tmp.empty()) {
    auto [tmpdir, hasTmp] = envGetFold(env, "TMPDIR");
    std::vector<std::string> set{"TMPDIR=" + tmp};
    if (hasTmp && !tmpdir.empty() && !writableIn(spec, tmpdir)) set = {"TEMP=" + tmp, "TMP=" + tmp, "TMPDIR=" + tmp};
    // One the command may write (a chat's own temporary folder) stays, with TEMP and TMP.
    if (hasTmp && !tmpdir.empty() && writableIn(spec, tmpdir)) set.clear();
    env = envSet(env, set);
  }
  if (ownTmp) env = envSet(env, {"TEMP=/tmp", "TMP=/tmp", "TMPDIR=/tmp"});
  // The caches a build writes as it goes (go's compiled packages, pip's wheels) stay the
  // person's, read-only: the command's own go to its temporary folder, where the next command of
  // the chat finds them again. One the command may write already stays.
  if (const std::string own = ownTmp ? std::string("/tmp") : tmp; !own.empty()) {
    std::vector<std::string> caches;
    for (const auto& [var, name] :
         {std::pair<std::string, std::string>{"GOCACHE", "go-build"}, {"PIP_CACHE_DIR", "pip"}})
      if (auto [at, has] = envGetFold(env, var); !has || at.empty() || at[0] != '/' || !writableIn(spec, at))
        caches.push_back(var + "=" + own + "/" + name);
    env = envSet(env, caches);
  }
  // A job's home is its folder, and so are the places programs derive from it: what they keep
  // (git's settings, npm's logs) stays there. The sandbox was laid out from the runner's own.
  if (job) {
    std::erase_if(env, [](const std::string& e) {
      for (const char* name : {"XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME=", "XDG_CACHE_HOME="})
        if (base::hasPrefix(e, name)) return true;
      return false;
    });
    env = envSet(env, {"HOME=" + jobFolder()});
  }
  env = envSet(env, {std::string(kInsideVar) + "=1"});
  // A session of its own has no controlling terminal: /dev/tty opens nothing, and the
  // person's terminal takes no keys from the command.
  plat::SpawnOptions o;
  o.program = program;
  o.args.assign(args.begin() + 2, args.end());
  o.env = env;
  if (hasPath) o.searchPath = path;
  o.newSession = true;
  plat::ExitStatus st;
  std::string why;
  if (plat::SysError rc = plat::runContained(o, st, why); rc) {
    if (!why.empty()) {
      (void)plat::writeAll(2, "vxm: " + std::string(kCannotContain) + ": " + why + "\n");
      plat::exitNow(126);
    }
    std::string text = "could not start: " + program + ": " + (rc.is(plat::errNotFound) ? "no such file" : rc.text());
    (void)plat::writeAll(2, "vxm: " + text + "\n");
    plat::exitNow(127);
  }
  plat::exitNow(st.signal ? 128 + st.signal : st.code);
}

}  // namespace vxm
