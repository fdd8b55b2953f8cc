// "tabs.json": the agent tabs a later host restores as closed tabs.
#include <algorithm>
#include <filesystem>

#include "agents/providers.h"
#include "base/files.h"
#include "base/json.h"
#include "deskhost/host.h"
#include "plat/fs.h"

namespace vxm {

namespace {

const char* const kTabsFile = "tabs.json";

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// A row's members by name without regard to letter case; the first spelling found wins.
struct recReader {
  std::map<std::string, const nlohmann::json*> m;
  explicit recReader(const nlohmann::json& row) {
    // Keys come in byte order, so "Sid" beats "sid" when a row has both. The map points into row,
    // which must outlive the reader.
    for (auto it = row.begin(); it != row.end(); ++it) m.emplace(lower(it.key()), &it.value());
  }
  const nlohmann::json* get(const char* k) const {
    auto it = m.find(lower(k));
    return it == m.end() ? nullptr : it->second;
  }
  std::string str(const char* k) const {
    auto* v = get(k);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  // A missing or non-numeric member counts as 0, and a fraction is cut: 12.9 reads as 12.
  int64_t num(const char* k) const {
    auto* v = get(k);
    if (!v) return 0;
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
    if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
    return 0;
  }
  bool flag(const char* k) const {
    auto* v = get(k);
    return v && v->is_boolean() && v->get<bool>();
  }
};

}  // namespace

// Calls that pile up share one write. Say call 1 is writing while 2 and 3 wait for saveMu: call 2
// then reads saveAsked as 3, writes and sets saveDone to 3, so call 3 returns at once. Tab locks
// are taken under saveMu, so a caller holding a tab's mu could deadlock here.
void deskHost::saveTabs() {
  uint64_t mine = saveAsked.fetch_add(1) + 1;
  std::lock_guard lk(saveMu);
  // A write that began after this call was made already holds everything this call would.
  if (saveDone >= mine) return;
  // Read before the tabs are: a call counted later may follow a change this pass has already
  // missed, and must write for itself.
  uint64_t snap = saveAsked.load();
  ojson rows = ojson::array();
  for (auto& t : tabList()) {
    std::lock_guard tl(t->mu);
    if (t->Kind != "agent") continue;
    std::string want = t->Want;
    // A tab with a live program of its own is saved as "running" whatever Want holds; the tab
    // itself is not changed.
    if (t->p && !t->ReadOnly && !t->Mirror) want = "running";
    ojson r;
    r["Provider"] = t->Provider;
    r["Title"] = t->Title;
    r["Sid"] = t->Sid;
    r["Cwd"] = t->Cwd;
    r["Last"] = t->Last;
    r["Started"] = t->Started;
    // The members from here on are optional: what is left out, loadTabs takes as unset.
    if (t->Pane) {
      ojson pane;
      pane["open"] = t->Pane->open;
      if (t->Pane->frac != 0) pane["frac"] = t->Pane->frac;
      if (t->Pane->ctab != 0) pane["ctab"] = t->Pane->ctab;
      r["Pane"] = std::move(pane);
    }
    if (t->Strip) r["Strip"] = true;
    if (!t->Place.empty()) r["Place"] = t->Place;
    if (!t->Model.empty()) r["Model"] = t->Model;
    if (!t->Mode.empty()) r["Mode"] = t->Mode;
    if (!t->Cfg.empty()) r["Cfg"] = t->Cfg;
    if (!want.empty()) r["Want"] = want;
    if (t->Remote) r["Remote"] = true;
    if (t->ModeTab) r["ModeTab"] = true;
    rows.push_back(std::move(r));
  }
  // With no agent tabs the file holds null, which loadTabs accepts as nothing to restore.
  std::string body = rows.empty() ? std::string("null") : base::jsonEncode(rows, false, false);
  // A failed write keeps the previous file; the next save tries again.
  if (!base::makeDirs(stateDir, 0700)) (void)base::writeFileAtomic(stateDir + "/" + kTabsFile, body, 0600);
  saveDone = snap;
  saveSessionModes();
}

void deskHost::loadTabs() {
  std::string path = stateDir + "/" + kTabsFile;
  // A pipe or a link in the file's place would hang or mislead the start: such a file is as
  // bad as one that does not parse.
  auto body = base::readRegularFile(path, 64 << 20);
  // A missing or unreadable file is left alone and no tab is restored; one that is not regular
  // goes on to be set aside below.
  if (!body && !base::isNotRegular(body.error())) return;
  auto parsed = body ? base::jsonParse(*body) : base::Result<nlohmann::json>(std::unexpected(body.error()));
  bool good = parsed && (parsed->is_null() || parsed->is_array());
  // One row that is not an object condemns the whole file.
  if (good && parsed->is_array())
    for (const auto& r : *parsed)
      if (!r.is_object()) good = false;
  if (!good) {
    // Kept aside rather than overwritten by the next save, so nothing in it is lost.
    (void)plat::renamePath(path, path + ".bad-" + std::to_string(nowSec()));
    return;
  }
  if (parsed->is_null()) return;

  std::vector<const nlohmann::json*> chosen;
  std::map<std::pair<std::string, std::string>, size_t> at;
  for (const auto& row : *parsed) {
    recReader r(row);
    std::string sid = r.str("Sid");
    // Without a Sid two rows cannot be matched as the same session, so each is kept.
    if (sid.empty()) {
      chosen.push_back(&row);
      continue;
    }
    auto key = std::make_pair(r.str("Provider"), sid);
    auto it = at.find(key);
    if (it == at.end()) {
      at[key] = chosen.size();
      chosen.push_back(&row);
    } else if (r.num("Last") > recReader(*chosen[it->second]).num("Last")) {
      // The newer row takes the older one's place, so the order holds: Last 5 then 9 leaves the 9
      // where the 5 stood. On a tie the first stays.
      chosen[it->second] = &row;
    }
  }
  for (const auto* row : chosen) {
    recReader r(*row);
    std::string provider = r.str("Provider");
    if (!providerByID(provider)) continue;
    auto t = newTab("agent", provider, r.str("Title"), r.str("Sid"), r.str("Cwd"));
    std::lock_guard lk(t->mu);
    t->State = "closed";
    t->Last = r.num("Last");
    t->Started = r.num("Started");
    if (auto* pane = r.get("Pane"); pane && pane->is_object()) {
      recReader pr(*pane);
      paneLayout pl;
      pl.open = pr.flag("open");
      // Without a number in frac, paneLayout's own default stays.
      if (auto* f = pr.get("frac"); f && f->is_number()) pl.frac = f->get<double>();
      pl.ctab = pr.num("ctab");
      t->Pane = pl;
    }
    t->Strip = r.flag("Strip");
    t->Place = r.str("Place");
    t->Model = r.str("Model");
    t->Mode = r.str("Mode");
    t->Cfg = r.str("Cfg");
    t->Want = r.str("Want");
    t->Remote = r.flag("Remote");
    t->ModeTab = r.flag("ModeTab");
    // Account is not in the file; it is derived again from Cfg.
    if (!t->Cfg.empty()) t->Account = claudeAcctLabel(t->Cfg);
  }
}

}  // namespace vxm
