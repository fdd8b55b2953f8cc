// Antigravity's conversation index: titles, work folders and parents from its SQLite
// database, read with the person's own sqlite3 on a private copy.
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agentfiles.h"
#include "agents/providers.h"
#include "core/procs.h"
#include "core/settings.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "internal.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/nofollow.h"
#include "agents/sesstitles.h"

namespace vxm {

namespace {

constexpr size_t kIndexMax = 256u << 20;
// The query is fixed text: nothing of the database's content or of any file name goes into it.
constexpr const char* kIndexQuery =
    "SELECT conversation_id AS id, title, workspace_uris AS ws, parent_conversation_id AS parent, "
    "nesting_depth AS depth FROM conversation_summaries;";

std::string agyIndexPath(const std::string& home) {
  return homePath(home, ".gemini/antigravity-cli/conversation_summaries.db");
}

std::string mtimeText(const std::string& path, bool& exists) {
  plat::FileInfo fi;
  exists = !plat::statPath(path, true, fi) && fi.type == plat::FileType::regular;
  return exists ? std::to_string(fi.mtimeNs) : "";
}

bool copyPrivate(const std::string& from, const std::string& to) {
  std::string data;
  if (!readSmallFile(from, kIndexMax, data)) return false;
  return !base::writeFileAtomic(to, data, 0600);
}

std::string textField(const nlohmann::json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::function<std::string()> agySqliteLookup = [] { return plat::lookPath("sqlite3"); };

std::string fileURIPath(const std::string& uri) {
  if (!base::hasPrefix(uri, "file://")) return "";
  std::string rest = uri.substr(7);
  if (rest.size() > 3 && rest[0] == '/' && rest[2] == ':') rest.erase(0, 1);
  std::string out;
  for (size_t i = 0; i < rest.size(); i++) {
    if (rest.compare(i, 3, "%20") == 0) {
      out += ' ';
      i += 2;
    } else {
      out += rest[i];
    }
  }
  return out;
}

std::optional<agyIndexMap> agyIndexParse(std::string_view out) {
  auto j = base::jsonParse(out);
  if (!j || !j->is_array()) return std::nullopt;
  agyIndexMap m;
  for (const auto& o : *j) {
    if (!o.is_object()) return std::nullopt;
    agyMeta meta;
    meta.Title = std::string(base::trimSpace(textField(o, "title")));
    if (auto ws = base::jsonParse(textField(o, "ws")); ws && ws->is_array() && !ws->empty() && (*ws)[0].is_string())
      meta.Cwd = fileURIPath((*ws)[0].get<std::string>());
    meta.Parent = textField(o, "parent");
    auto d = o.find("depth");
    if (d != o.end() && d->is_number_integer()) meta.Depth = d->get<int64_t>();
    std::string id = textField(o, "id");
    if (!id.empty()) m[id] = std::move(meta);
  }
  return m;
}

std::optional<agyIndexMap> agyIndexRead(const std::string& db) {
  std::string sqlite = agySqliteLookup();
  if (sqlite.empty()) return std::nullopt;
  auto tmp = plat::makeTempDir(plat::tempDir() + "/vxm-agyidx-");
  if (!tmp) return std::nullopt;
  struct cleanup {
    std::string dir;
    ~cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } gone{*tmp};
  std::string copy = *tmp + "/idx.db";
  if (!copyPrivate(db, copy)) return std::nullopt;
  if (isFile(db + "-wal")) (void)copyPrivate(db + "-wal", copy + "-wal");
  std::vector<std::string> env = envSet(runEnvironment(), {"SQLITE_HISTORY=/dev/null"});
  shortRun r = runShortWith(sqlite, {"-json", copy, kIndexQuery}, std::chrono::seconds(3), env);
  if (r.code != 0) return std::nullopt;
  return agyIndexParse(r.output);
}

std::optional<agyIndexMap> agyIndex(const std::string& home) {
  static std::mutex mu;
  static std::string cachedKey;
  static bool have = false;
  static std::optional<agyIndexMap> cached;
  std::string db = agyIndexPath(home);
  bool exists = false, walExists = false;
  std::string key = db + '\0' + mtimeText(db, exists);
  if (!exists) return std::nullopt;
  std::string wal = mtimeText(db + "-wal", walExists);
  if (walExists) key += '\0' + wal;
  std::lock_guard lock(mu);
  if (have && key == cachedKey) return cached;
  cached = agyIndexRead(db);
  cachedKey = key;
  have = true;
  return cached;
}

void agyFacts(const std::string& home, std::vector<otherSession>& rows, const std::map<std::string, xdLaneRef>& lanes) {
  bool any = std::any_of(rows.begin(), rows.end(), [](const otherSession& r) { return r.Provider == "agy"; });
  if (!any) return;
  auto idx = agyIndex(home);
  for (otherSession& r : rows) {
    if (r.Provider != "agy") continue;
    if (auto l = lanes.find(r.ID); l != lanes.end()) r.Series = l->second.Name;
    const agyMeta* m = nullptr;
    if (idx) {
      auto it = idx->find(r.ID);
      if (it != idx->end()) m = &it->second;
    }
    if (m) {
      if (r.Cwd.empty()) r.Cwd = m->Cwd;
      if (!m->Parent.empty() && r.Parent.empty()) r.Parent = "agy:" + m->Parent;
      r.idxTitle = cleanTitle(m->Title);
    }
    if (r.idxTitle.empty()) {
      if (!r.Series.empty()) {
        r.idxTitle = r.Series;
      } else if (m && m->Parent.empty()) {
        r.idxTitle = providerTitle("agy") + " run";
        r.Bg = true;
      }
    }
  }
}

void agyTitles(std::vector<otherSession>& rows) {
  for (otherSession& r : rows) {
    if (!r.idxTitle.empty() && r.Name.empty()) r.Title = r.idxTitle;
    if (!r.Series.empty() && r.Name.empty() && bareAgentTitle(r.Title, r.Provider)) r.Title = r.Series;
  }
}

}  // namespace vxm
