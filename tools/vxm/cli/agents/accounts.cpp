// The person's provider accounts on this computer: "accounts.json", the sealed key files, the
// Accounts view and the verdict on peer calls.
#include "agents/accounts.h"

#include <chrono>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agentfiles.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/deskstate.h"
#include "core/loginstore.h"
#include "core/protect.h"
#include "core/settings.h"

namespace vxm {

namespace {

constexpr size_t kKeyMax = 4096;
const char* const kViewCodeName = "zezaze-view-code";

// Every read-modify-write of "accounts.json" in this process.
std::mutex& accountsMu() {
  static std::mutex mu;
  return mu;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string stateDir() { return deskStateDir(runSettings()); }

base::Error unknownProvider(std::string_view id) { return base::errorf("unknown provider {}", base::quote(id)); }

nlohmann::ordered_json entryJSON(const accountEntry& e) {
  nlohmann::ordered_json j;
  j["provider"] = e.Provider;
  j["enabled"] = e.Enabled;
  j["has_key"] = e.HasKey;
  j["has_login"] = e.HasLogin;
  j["updated"] = e.Updated;
  if (!e.KeyTail.empty()) j["key_tail"] = e.KeyTail;
  return j;
}

template <typename T>
void take(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (it->is_number_integer()) out = it->get<int64_t>();
  } else {
    if (it->is_string()) out = it->get<std::string>();
  }
}

// Without the lock: the caller holds it when it writes after.
std::pair<accountEntries, bool> loadNow() {
  auto text = base::readFile(accountsPath(), 1 << 20);
  if (!text) return {};
  return accountsParse(*text);
}

std::string keysDir() { return stateDir() + "/keys"; }

}  // namespace

std::string accountsPath() { return stateDir() + "/accounts.json"; }

std::pair<accountEntries, bool> accountsParse(std::string_view text, bool* wellFormed) {
  if (wellFormed) *wellFormed = false;
  auto doc = base::jsonParse(text);
  if (!doc || !doc->is_object()) return {};
  const nlohmann::json& d = *doc;
  auto ents = d.find("entries");
  if (ents != d.end() && !ents->is_object() && !ents->is_null()) return {};
  accountEntries out;
  if (ents != d.end() && ents->is_object()) {
    for (const auto& [id, v] : ents->items()) {
      if (!v.is_object()) return {};
      accountEntry e;
      take(v, "provider", e.Provider);
      take(v, "enabled", e.Enabled);
      take(v, "has_key", e.HasKey);
      take(v, "has_login", e.HasLogin);
      take(v, "updated", e.Updated);
      take(v, "key_tail", e.KeyTail);
      e.Provider = id;
      out[id] = std::move(e);
    }
  }
  bool unofficial = false;
  take(d, "unofficial", unofficial);
  if (wellFormed) *wellFormed = true;
  return {std::move(out), unofficial};
}

std::pair<accountEntries, bool> accountsLoad() { return loadNow(); }

base::Error accountsSave(const accountEntries& entries, bool unofficial) {
  std::string path = accountsPath();
  // A file that does not read is kept for the person rather than overwritten: whatever it
  // held is not lost to the first change.
  if (auto old = base::readFile(path, 1 << 20)) {
    bool ok = false;
    (void)accountsParse(*old, &ok);
    if (!ok) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      std::error_code ec;
      std::filesystem::rename(path, path + ".bad-" + std::to_string(secs.count()), ec);
    }
  }
  nlohmann::ordered_json doc;
  nlohmann::ordered_json ents = nlohmann::ordered_json::object();
  for (const auto& [id, e] : entries) ents[id] = entryJSON(e);
  doc["entries"] = std::move(ents);
  if (unofficial) doc["unofficial"] = true;
  if (base::Error err = base::makeDirs(stateDir(), 0700)) return err;
  return base::writeFileAtomic(path, base::jsonEncode(doc, true) + "\n", 0600);
}

base::Error accountUpdate(std::string_view id, const std::function<void(accountEntry&)>& change) {
  if (!providerByID(id)) return unknownProvider(id);
  std::lock_guard lk(accountsMu());
  auto [entries, unofficial] = loadNow();
  accountEntry& e = entries[std::string(id)];
  e.Provider = std::string(id);
  change(e);
  return accountsSave(entries, unofficial);
}

base::Error accountsChange(const std::function<bool(accountEntries&)>& change) {
  std::lock_guard lk(accountsMu());
  auto [entries, unofficial] = loadNow();
  if (!change(entries)) return {};
  return accountsSave(entries, unofficial);
}

base::Result<std::string> cleanKey(std::string_view text) {
  std::string_view k = base::trimSpace(text);
  bool bad = k.empty() || k.size() > kKeyMax;
  for (char ch : k) bad = bad || ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\0';
  if (bad) return std::unexpected(base::newError("that does not look like an API key"));
  return std::string(k);
}

base::Error accountSetKey(std::string_view id, std::string_view text) {
  auto key = cleanKey(text);
  if (!key) return key.error();
  if (!providerByID(id)) return unknownProvider(id);
  if (base::Error err = fileKeys::set(id, *key)) return err;
  std::string tail = key->size() >= 8 ? key->substr(key->size() - 4) : std::string();
  base::wipe(*key);
  return accountUpdate(id, [&](accountEntry& e) {
    e.HasKey = true;
    e.KeyTail = tail;
    e.Updated = nowMs();
  });
}

base::Error accountRemoveKey(std::string_view id) {
  if (!providerByID(id)) return unknownProvider(id);
  fileKeys::remove(id);
  return accountUpdate(id, [](accountEntry& e) {
    e.HasKey = false;
    e.KeyTail.clear();
    e.Updated = nowMs();
  });
}

base::Error setUnofficial(bool on) {
  std::lock_guard lk(accountsMu());
  auto [entries, unofficial] = loadNow();
  (void)unofficial;
  return accountsSave(entries, on);
}

std::pair<bool, std::string> peerAllowed(const provider& row, const accountEntry& e, bool keyHere, bool signedIn) {
  if (!signedIn && !keyHere) return {false, row.Name + " is not signed in on this device"};
  if (!e.Enabled) return {false, "calls to " + row.Name + " are off: turn them on in Settings > Accounts"};
  if (signedIn && !keyHere && !row.LoginCalls) return {false, row.Note};
  if (row.ID == "agy" && keyHere && !agyKeyMode())
    return {false,
            "agy ignores GEMINI_API_KEY until its settings.json says modelProvider gemini (Google's install guide)"};
  return {true, ""};
}

bool agyKeyMode() {
  std::string text;
  if (!readSmallFile(homePath(othersHome(), ".gemini/antigravity-cli/settings.json"), 1 << 20, text)) return false;
  auto doc = base::jsonParse(text);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("modelProvider");
  return it != doc->end() && it->is_string() && it->get<std::string>() == "gemini";
}

nlohmann::ordered_json accountsView() {
  auto [entries, unofficial] = accountsLoad();
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const provider& p : providers()) {
    accountEntry e;
    if (auto it = entries.find(p.ID); it != entries.end()) e = it->second;
    providerState st = detectProvider(p, false);
    bool signedIn = st.SignedIn;
    bool here = fileKeys::has(p.ID);
    std::string using_ = "none";
    if (signedIn) {
      using_ = "subscription";
    } else if (here) {
      using_ = "api key";
      st.SignedIn = true;
      st.SignedBy = "api key";
    }
    nlohmann::ordered_json row = providerJSON(st);
    row["enabled"] = e.Enabled;
    row["has_key"] = e.HasKey;
    row["here_key"] = here;
    if (!e.KeyTail.empty()) row["key_tail"] = e.KeyTail;
    row["using"] = using_;
    row["elsewhere"] = e.HasLogin && !signedIn;
    auto [can, why] = peerAllowed(p, e, here, signedIn);
    row["can_call"] = can;
    if (!why.empty()) row["no_call"] = why;
    rows.push_back(std::move(row));
  }
  nlohmann::ordered_json v;
  v["rows"] = std::move(rows);
  v["unofficial"] = unofficial;
  return v;
}

providerState accountsDecorate(providerState s) {
  if (s.SignedIn) {
    if (!providerByID(s.ID)) return s;
    auto [entries, unofficial] = accountsLoad();
    (void)unofficial;
    auto it = entries.find(s.ID);
    if (it == entries.end() || !it->second.HasLogin)
      (void)accountUpdate(s.ID, [](accountEntry& e) { e.HasLogin = true; });
    return s;
  }
  if (fileKeys::has(s.ID)) {
    s.SignedIn = true;
    s.SignedBy = "api key";
  }
  return s;
}

std::vector<std::string> accountEnv(const provider& row) {
  if (providerLoginFound(row).first) return {};
  auto key = fileKeys::get(row.ID);
  if (!key || key->empty()) return {};
  std::vector<std::string> out;
  for (const auto& name : row.KeyEnv) out.push_back(name + "=" + *key);
  base::wipe(*key);
  return out;
}

namespace fileKeys {

std::string path(std::string_view name) {
  if (name != kViewCodeName && !providerByID(name)) return "";
  return keysDir() + "/" + std::string(name) + ".key";
}

base::Error set(std::string_view name, std::string_view value) {
  std::string p = path(name);
  if (p.empty()) return unknownProvider(name);
  auto sealed = protectData(value);
  if (!sealed) return sealed.error();
  if (base::Error err = base::makeDirs(keysDir(), 0700)) return err;
  return base::writeFileAtomic(p, *sealed, 0600);
}

base::Result<std::string> get(std::string_view name) {
  std::string p = path(name);
  if (p.empty()) return std::unexpected(errNotSignedIn);
  auto raw = base::readFile(p, 64 * 1024);
  if (!raw) return std::unexpected(errNotSignedIn);
  auto plain = unprotectData(*raw);
  if (plain) return plain;
  if (base::is(plain.error(), errNotProtected)) {
    // A key written before keys were sealed: taken as it is and sealed now, so it lies in
    // the clear no longer than this read.
    if (auto clean = cleanKey(*raw); clean && *clean == *raw) {
      (void)set(name, *raw);
      base::wipe(*raw);
      return clean;
    }
  }
  return std::unexpected(plain.error());
}

bool has(std::string_view name) {
  std::string p = path(name);
  return !p.empty() && fileExists(p);
}

void remove(std::string_view name) {
  std::string p = path(name);
  if (p.empty()) return;
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace fileKeys

}  // namespace vxm
