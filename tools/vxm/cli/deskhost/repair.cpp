// `vxm desk resume repair`: every saved Claude tab checked for an older or forked copy of its
// conversation, and with --apply the newer copy brought over the tab's own, the old one kept.
#include <fmt/format.h>

#include <set>

#include "agents/claudecopy.h"
#include "agents/live.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "deskhost/deskhost.h"
#include "deskhost/host.h"
#include "deskhost/noask.h"
#include "plat/procinfo.h"
#include "plat/sysinfo.h"

namespace vxm {

namespace {

const char* const kRepairHelp =
    "vxm desk resume repair [--apply] [--tab TITLE|SID]...\n"
    "  Each Claude tab whose config dir holds an older copy of its conversation than another dir here (by last "
    "entry), or a copy\n"
    "  that forked from another one (a resume that took a stale copy, then went on). Dry run by default: per tab the "
    "dir it runs\n"
    "  in, the newest dir, how far behind, and the backup it would write. --apply copies, keeping the replaced copy "
    "as\n"
    "  SID.jsonl.vxm-older-STAMP. It never stops, restarts or sends to a session: a live one is skipped, and a forked "
    "one is\n"
    "  applied only when named with --tab (its entries since the fork stay in the backup). The resume supervisor "
    "restarts a\n"
    "  tab right after /exit, so for a live one: vxm desk resume stop SID, /exit in the tab, repair --apply --tab "
    "SID,\n"
    "  vxm desk resume start SID, then Open it again.\n";

std::string utcText(int64_t ns, const char* form) {
  std::time_t t = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  if (!plat::utcTime(t, tm)) return "?";
  if (std::string_view(form) == "short")
    return fmt::format("{:02}-{:02} {:02}:{:02}Z", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string megabytes(int64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

// Session ids in the command lines of running processes.
bool runsIn(const std::string& sid) {
  for (const auto& p : plat::procList())
    if (plat::procCmdline(p.pid).find(sid) != std::string::npos) return true;
  return false;
}

}  // namespace

std::vector<deskTabRec> deskTabRecs(const std::string& stateDir) {
  std::vector<deskTabRec> out;
  auto body = base::readRegularFile(stateDir + "/tabs.json", 64u << 20);
  if (!body) return out;
  auto doc = base::jsonParse(*body);
  if (!doc || !doc->is_array()) return out;
  for (const auto& r : *doc) {
    if (!r.is_object()) continue;
    deskTabRec rec;
    for (auto it = r.begin(); it != r.end(); ++it) {
      if (!it->is_string()) continue;
      std::string k = base::lower(it.key()), v = it->get<std::string>();
      if (k == "provider") rec.Provider = v;
      else if (k == "title") rec.Title = v;
      else if (k == "sid") rec.Sid = v;
      else if (k == "place") rec.Place = v;
      else if (k == "cfg") rec.Cfg = v;
      else if (k == "want") rec.Want = v;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

std::optional<claudeCopyCheck> claudeCheck(const std::string& sid, const std::string& cfg, const std::string& place) {
  auto run = claudeRunRoot(cfg, place);
  if (!run || sid.empty()) return std::nullopt;
  claudeCopyCheck c;
  c.Sid = sid;
  c.Root = std::filesystem::path(run->first).lexically_normal().string();
  while (c.Root.size() > 1 && c.Root.back() == '/') c.Root.pop_back();
  std::vector<std::string> roots{run->first};
  roots.insert(roots.end(), run->second.begin(), run->second.end());
  auto copies = claudeCopies(sid, claudeRootsFor(roots));
  auto newest = claudeNewest(copies);
  if (!newest) return std::nullopt;
  c.Newest = *newest;
  for (const auto& cp : copies)
    if (samePath(cp.Root, c.Root) && (!c.Had || cp.LastNs > c.Had->LastNs)) c.Had = cp;
  if (!c.Had) return c;
  if (c.Newest.LastNs > c.Had->LastNs) {
    c.Behind = std::chrono::nanoseconds(c.Newest.LastNs - c.Had->LastNs);
    return c;
  }
  for (const auto& cp : copies)
    if (!samePath(cp.Root, c.Root) && !cp.LastUUID.empty() && cp.LastUUID != c.Had->LastUUID &&
        !claudeHasUUID(c.Had->Path, cp.LastUUID))
      c.Lacks.push_back(cp);
  return c;
}

std::optional<claudeCopy> claudeCopyCheck::source() const {
  if (Behind.count() > 0) return Newest;
  const claudeCopy* best = nullptr;
  for (const auto& l : Lacks)
    if (!best || l.LastNs > best->LastNs) best = &l;
  if (!best) return std::nullopt;
  return *best;
}

std::string claudeCopyCheck::line(const std::string& name) const {
  if (Behind.count() > 0)
    return Live
               ? fmt::format("{} runs on an older copy ({} behind; newest in {}, last entry {})", name,
                             claudeDur(Behind), claudeRootLabel(Newest.Root), utcText(Newest.LastNs, "short"))
               : fmt::format(
                     "{} would resume an older copy ({} behind; newest in {}, last entry {}; the next start brings it)",
                     name, claudeDur(Behind), claudeRootLabel(Newest.Root), utcText(Newest.LastNs, "short"));
  if (auto s = source())
    return fmt::format(
        "{} runs on a copy that forked from {}'s ({} entries up to {} are not in it; vxm desk resume "
        "repair)",
        name, claudeRootLabel(s->Root), megabytes(s->Size), utcText(s->LastNs, "short"));
  return "";
}

std::vector<claudeCopyCheck> claudeTabChecks(const std::string& stateDir, const std::set<std::string>& live) {
  std::vector<claudeCopyCheck> out;
  for (const auto& rec : deskTabRecs(stateDir)) {
    if (rec.Provider != "claude" || rec.Sid.empty()) continue;
    auto c = claudeCheck(rec.Sid, rec.Cfg, rec.Place);
    if (!c) continue;
    c->Title = rec.Title;
    c->Live = live.count(rec.Sid) > 0;
    out.push_back(std::move(*c));
  }
  return out;
}

base::Error resumeRepairCmd(client& c, const std::vector<std::string>& args) {
  bool apply = false;
  std::vector<std::string> named;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--apply") apply = true;
    else if (a == "--dry-run") continue;
    else if (a == "--tab" && i + 1 < args.size()) named.push_back(args[++i]);
    else if (a == "-h" || a == "--help") return c.stdout_->write(kRepairHelp);
    else return base::newError("unknown: " + a + "\n" + kRepairHelp);
  }
  auto names = [&](const claudeCopyCheck& ch) {
    for (const auto& v : named)
      if (base::lower(v) == base::lower(ch.Title) || base::hasPrefix(base::lower(ch.Sid), base::lower(v))) return true;
    return false;
  };
  std::string stateDir = deskStateDir(c);
  std::set<std::string> live;
  for (const auto& rec : deskTabRecs(stateDir))
    if (rec.Provider == "claude" && !rec.Sid.empty() && runsIn(rec.Sid)) live.insert(rec.Sid);

  std::string out = std::string("repair: ") + (apply ? "apply" : "dry run (nothing written; --apply to copy)") + "\n";
  int count = 0, repaired = 0;
  for (const auto& ch : claudeTabChecks(stateDir, live)) {
    bool isNamed = names(ch);
    if (!named.empty() && !isNamed) continue;
    auto src = ch.source();
    if (!src || !ch.Had) {
      if (!named.empty())
        out += fmt::format("{} ({}): ok, {} holds the newest copy\n", ch.Title, ch.Sid, claudeRootLabel(ch.Root));
      continue;
    }
    const claudeCopy& had = *ch.Had;
    auto facts = [&](const claudeCopy& cp) {
      return fmt::format("{:>9}  last entry {}  mtime {}", megabytes(cp.Size), utcText(cp.LastNs, "long"),
                         utcText(cp.ModNs, "long"));
    };
    std::string backup = claudeBackupName(had.Path, std::chrono::system_clock::now());
    out += fmt::format("{} ({}){}\n", ch.Title, ch.Sid, ch.Live ? "  [live]" : "");
    out += fmt::format("  dir picked: {:<24} {}\n", claudeRootLabel(ch.Root), facts(had));
    out += fmt::format("  newest dir: {:<24} {}\n", claudeRootLabel(ch.Newest.Root), facts(ch.Newest));
    bool fork = ch.Behind.count() <= 0;
    if (fork) {
      out += fmt::format("  forked from: {:<23} {}\n", claudeRootLabel(src->Root), facts(*src));
      out += fmt::format(
          "  forked: the copy it runs on does not hold {}'s last entry; what it wrote since it resumed stays in the "
          "backup\n",
          claudeRootLabel(src->Root));
    } else {
      out += "  behind: " + claudeDur(ch.Behind) + "\n";
    }
    out += "  copy from: " + src->Path + "\n  backup:    " + backup + "\n";
    count++;
    if (!apply) continue;
    if (ch.Live || claudeLiveFor(ch.Sid)) {
      out += fmt::format(
          "  skipped: it is running; this never stops a session. The resume supervisor restarts a tab right after\n"
          "  /exit, so: vxm desk resume stop {0}; /exit in the tab; vxm desk resume repair --apply --tab {0};\n"
          "  vxm desk resume start {0} (then Open it again)\n",
          ch.Sid);
      continue;
    }
    if (fork && !isNamed) {
      out += "  skipped: forked; name it with --tab to replace its copy\n";
      continue;
    }
    if (base::Error err = claudeReplaceKeeping(src->Path, had.Path, backup)) {
      const backupError* kept = base::as<backupError>(err);
      out += kept ? "  failed: could not write the backup: " + kept->cause.text() + "\n"
                  : "  failed: " + err.text() + "\n";
      continue;
    }
    claudeCopySubdir(src->Path, had.Path);
    out += "  done\n";
    repaired++;
  }
  out += fmt::format("{} tab(s) on an older or forked copy", count);
  if (apply) out += fmt::format(", {} repaired", repaired);
  out += "\n";
  return c.stdout_->write(out);
}

}  // namespace vxm
