// The account list between the person's desktop computers. A key travels only inside this
// document, and the document only inside mail sealed to one of the person's own computers; the
// merge decides per provider by the newer "updated", so two computers that exchanged lists agree
// and a third exchange changes nothing.
#include "agents/groupsync.h"

#include <nlohmann/json.hpp>

#include "agents/accounts.h"
#include "agents/providers.h"
#include "agents/viewcode.h"
#include "base/crypto.h"
#include "base/json.h"
#include "core/deskstate.h"
#include "core/settings.h"

namespace vxm {

namespace {

// A clock far ahead on one computer would otherwise win every later change on all of them.
constexpr int64_t kAheadMs = 60 * 1000;
// 1 << 20 is 1,048,576 bytes, checked before the text is parsed.
constexpr size_t kDocMax = 1 << 20;

accountsSyncLinks& links() {
  static accountsSyncLinks l;
  return l;
}

// A missing or null member succeeds and leaves out untouched, so the caller's default stands; only
// a value of the wrong type fails.
template <typename T>
bool field(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (!it->is_number_integer()) return false;
    // The JSON library keeps non-negative numbers as unsigned, and 9223372036854775808 would turn
    // negative in the conversion below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = it->get<int64_t>();
  } else {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  }
  return true;
}

}  // namespace

// Wiping in the destructor also covers early returns, such as a parse that fails after some keys
// were read.
syncEntry::~syncEntry() { base::wipe(Key); }
syncDoc::~syncDoc() { base::wipe(ViewCode); }

std::string syncSentPath() { return deskStateDir(runSettings()) + "/sync-sent"; }

void installAccountsSyncLinks(accountsSyncLinks l) { links() = std::move(l); }
const accountsSyncLinks& accountsSyncLinksNow() { return links(); }

std::string syncDocEncode(const syncDoc& d) {
  nlohmann::ordered_json ents = nlohmann::ordered_json::object();
  // False flags and empty strings are left out, which the parser reads back as defaults; "updated"
  // is written even when zero.
  for (const auto& [id, e] : d.Entries) {
    nlohmann::ordered_json j{{"provider", e.Provider}};
    if (e.HasLogin) j["has_login"] = true;
    if (e.HasKey) j["has_key"] = true;
    if (!e.KeyTail.empty()) j["key_tail"] = e.KeyTail;
    if (!e.Key.empty()) j["key"] = e.Key;
    j["updated"] = e.Updated;
    ents[id] = std::move(j);
  }
  nlohmann::ordered_json doc{{"v", d.V}, {"entries", std::move(ents)}};
  if (!d.ViewCode.empty()) doc["view_code"] = d.ViewCode;
  if (d.ViewAt != 0) doc["view_at"] = d.ViewAt;
  if (d.ViewGen != 0) doc["view_gen"] = d.ViewGen;
  std::string out = base::jsonEncode(doc);
  // The encoder's copies of the key live in `doc`, gone with it; `out` is the caller's to wipe.
  return out;
}

// All or nothing: one member of the wrong type refuses the whole list, so a merge never sees half
// a document.
base::Result<syncDoc> syncDocParse(std::string_view text) {
  auto bad = [] { return std::unexpected(base::newError("that is not an account list")); };
  if (text.size() > kDocMax) return bad();
  auto v = base::jsonParse(text);
  if (!v || !v->is_object()) return bad();
  syncDoc d;
  d.V = 0;
  // field() accepts a missing member, so presence is tested separately. A null "v" passes but
  // leaves 0, which syncMerge refuses.
  if (!v->contains("v") || !field(*v, "v", d.V)) return bad();
  if (!field(*v, "view_code", d.ViewCode) || !field(*v, "view_at", d.ViewAt) || !field(*v, "view_gen", d.ViewGen))
    return bad();
  auto ents = v->find("entries");
  if (ents != v->end() && !ents->is_null()) {
    if (!ents->is_object()) return bad();
    for (const auto& [id, j] : ents->items()) {
      if (!j.is_object()) return bad();
      syncEntry e;
      if (!field(j, "has_login", e.HasLogin) || !field(j, "has_key", e.HasKey) || !field(j, "key_tail", e.KeyTail) ||
          !field(j, "key", e.Key) || !field(j, "updated", e.Updated))
        return bad();
      // The member name decides the provider; the "provider" value inside the entry is not read.
      e.Provider = id;
      d.Entries[id] = std::move(e);
    }
  }
  return d;
}

syncDoc syncDocBuild() {
  syncDoc d;
  auto [entries, unofficial] = accountsLoad();
  (void)unofficial;
  for (const auto& [id, a] : entries) {
    syncEntry e;
    e.Provider = id;
    e.HasLogin = a.HasLogin;
    e.HasKey = a.HasKey;
    e.KeyTail = a.KeyTail;
    e.Updated = a.Updated;
    if (a.HasKey) {
      auto key = fileKeys::get(id);
      // An entry whose key cannot be read is left out whole. The merge walks only the entries it
      // receives, so the other computer keeps what it has for that provider.
      if (!key || key->empty()) continue;
      e.Key = std::move(*key);
    }
    d.Entries[id] = std::move(e);
  }
  auto [code, at] = viewCodeGet();
  d.ViewCode = std::move(code);
  d.ViewAt = at;
  d.ViewGen = viewGen();
  return d;
}

// Returns how many entries changed, together with the first key error or else the save error. Both
// can be set: one provider's key may fail while others are merged.
std::pair<int, base::Error> syncMerge(const syncDoc& d, int64_t nowMs) {
  if (d.V != 1) return {0, base::errorf("account list version {} is newer than this copy of vxm", d.V)};
  int changed = 0;
  base::Error keyErr;
  base::Error saveErr = accountsChange([&](accountEntries& entries) {
    for (const auto& [id, e] : d.Entries) {
      // Providers unknown to this computer are passed over and leave no entry.
      if (!providerByID(id)) continue;
      // With nowMs at 1,000,000, an entry dated 5,000,000 counts as 1,060,000, so a local change
      // made over a minute later is newer again.
      int64_t updated = std::min(e.Updated, nowMs + kAheadMs);
      auto local = entries.find(id);
      // A tie keeps the local entry, which is why receiving the same list twice changes nothing.
      // The login flag is the exception: true is taken over even from an older entry, without
      // touching the date, and no merge clears it.
      if (local != entries.end() && local->second.Updated >= updated) {
        if (e.HasLogin && !local->second.HasLogin) {
          local->second.HasLogin = true;
          changed++;
        }
        continue;
      }
      if (e.HasKey) {
        auto key = cleanKey(e.Key);
        // The key is stored before the entry is touched. If that fails, the entry keeps its old
        // date, so a later exchange with the same list tries again.
        base::Error err = key ? fileKeys::set(id, *key) : key.error();
        if (key) base::wipe(*key);
        if (err) {
          if (!keyErr) keyErr = base::errorf("could not store the {} key: {}", id, err);
          continue;
        }
      } else if ((local != entries.end() && local->second.HasKey) || fileKeys::has(id)) {
        // A newer entry without a key means the key was removed. The has() test also catches a
        // stored key that no local entry mentions.
        fileKeys::remove(id);
      }
      accountEntry& a = entries[id];
      // Read before the fields are overwritten, so a login known on either side survives.
      bool login = a.HasLogin || e.HasLogin;
      a.Provider = id;
      a.HasKey = e.HasKey;
      a.KeyTail = e.KeyTail;
      // The capped time is stored, not the one received; otherwise the far-ahead date would still
      // win later comparisons here.
      a.Updated = updated;
      a.HasLogin = login;
      changed++;
    }
    return changed > 0;
  });
  // Offered whatever became of the accounts, so a failed key or save does not hold back the view
  // code.
  if (!d.ViewCode.empty()) viewCodeOffer(d.ViewCode, d.ViewAt, d.ViewGen);
  return {changed, keyErr ? keyErr : saveErr};
}

}  // namespace vxm
