// The device keys, the texts made from an id, and the key vault: the seeds sealed in
// "sealed.bin" in the protected device folder, the wrap key and the pinned mark in a store
// of this user that contained commands cannot reach.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "hosttools/contain.h"
#include "hx/hx.h"
#include "core/account.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "remote/remote.h"

namespace vxm {
namespace {

// Holds 30 characters, leaving out 0, 1, I, L, O and U. newCode counts on that length in its
// arithmetic, so changing this string means changing the numbers there too.
constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKMNPQRSTVWXYZ";
// The credential store names each item by a digest of this prefix and the device folder.
constexpr std::string_view kCredPrefix = "vexmoor-remote-control:";

// A missing key, a value that is no string and bad base64 all come back as nullopt. The decoded
// length is left for the caller to check.
std::optional<std::string> b64field(const nlohmann::json& v, const char* key) {
  if (!v.contains(key) || !v[key].is_string()) return std::nullopt;
  return base::decodeBase64(v[key].get<std::string>());
}

// A `vaultItem`: the wrap key and the anchor.
struct vaultItem {
  std::string wrap;
  rcAnchor anchor;
  // Clears the wrap key when an item goes away. Because this destructor is declared, the type has
  // no implicit move, so returning an item copies it and the local copy is wiped here.
  ~vaultItem() { base::wipe(wrap); }
  std::string json() const {
    nlohmann::ordered_json a = nlohmann::ordered_json::object();
    // A zero length and an empty head are left out, and parse leaves a field it does not find at
    // its default, so an empty anchor survives the round trip.
    if (anchor.len) a["len"] = anchor.len;
    if (!anchor.head.empty()) a["head"] = anchor.head;
    nlohmann::ordered_json v{{"wrap", base::encodeBase64(wrap)}, {"anchor", a}};
    return base::jsonEncode(v);
  }
  static base::Result<vaultItem> parse(std::string_view text) {
    auto v = base::jsonParse(base::trimSpace(text));
    if (!v || !v->is_object()) return std::unexpected(errNoDeviceKeys);
    vaultItem it;
    auto w = b64field(*v, "wrap");
    // The wrap must be present with the exact key size, or the whole item counts as no keys. The
    // anchor below is optional: a missing or mistyped part is skipped without failing the item.
    if (!w || w->size() != base::kSealKeySize) return std::unexpected(errNoDeviceKeys);
    it.wrap = std::move(*w);
    if (v->contains("anchor") && (*v)["anchor"].is_object()) {
      const auto& a = (*v)["anchor"];
      if (a.contains("len") && a["len"].is_number_integer()) it.anchor.len = a["len"].get<int64_t>();
      if (a.contains("head") && a["head"].is_string()) it.anchor.head = a["head"].get<std::string>();
    }
    return it;
  }
};

std::string readErrText(const base::Error& err) { return err.text(); }

}  // namespace

// ---- keys

deviceKeys::~deviceKeys() {
  base::wipe(SignSeed);
  base::wipe(NoisePriv);
  base::wipe(SSHSeed);
}

// Derived from the seed at each call, nothing is cached. A seed that gives no key yields an empty
// pair, and id() is then an empty string.
base::keyPair deviceKeys::signKey() const { return base::ed25519FromSeed(SignSeed).value_or(base::keyPair{}); }

// The id is the public signing key itself in URL-safe base64, which is why logPub can turn an id
// back into the key without a lookup.
std::string deviceKeys::id() const { return base::encodeBase64URL(signKey().pub); }

base::keyPair deviceKeys::noiseKey() const { return {base::x25519Public(NoisePriv).value_or(""), NoisePriv}; }

std::string deviceKeys::sshPub() const { return base::ed25519FromSeed(SSHSeed).value_or(base::keyPair{}).pub; }

// The text holds all three secrets in the clear, so the caller has to wipe it after use, as
// sealedVault::save does.
std::string deviceKeys::json() const {
  nlohmann::ordered_json v{{"sign_seed", base::encodeBase64(SignSeed)},
                           {"noise_priv", base::encodeBase64(NoisePriv)},
                           {"ssh_seed", base::encodeBase64(SSHSeed)}};
  return base::jsonEncode(v);
}

base::Result<deviceKeys> deviceKeys::parse(std::string_view text) {
  auto v = base::jsonParse(text);
  if (!v || !v->is_object()) return std::unexpected(errNoDeviceKeys);
  deviceKeys k;
  auto s = b64field(*v, "sign_seed"), n = b64field(*v, "noise_priv"), h = b64field(*v, "ssh_seed");
  // All three secrets must be there with 32 bytes each; one bad field rejects the set, so no
  // half-filled keys get out.
  if (!s || s->size() != 32 || !n || n->size() != 32 || !h || h->size() != 32) return std::unexpected(errNoDeviceKeys);
  k.SignSeed = std::move(*s);
  k.NoisePriv = std::move(*n);
  k.SSHSeed = std::move(*h);
  return k;
}

base::Result<deviceKeys> newDeviceKeys() {
  if (!base::cryptoReady()) return std::unexpected(base::newError("the system's random source is not available"));
  deviceKeys k;
  k.SignSeed = base::randomBytes(32);
  k.NoisePriv = base::randomBytes(32);
  k.SSHSeed = base::randomBytes(32);
  return k;
}

// Hashes the id's text, not the raw key, then drops the base64 symbols and upper-cases the rest. A
// digest text starting "aB3+x/9kQz" gives "AB3X-9KQZ".
std::string rcFingerprint(std::string_view id) {
  std::string b = base::encodeBase64(base::sha256(id));
  std::string out;
  for (char c : b) {
    if (c == '=' || c == '+' || c == '/') continue;
    out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return out.substr(0, 4) + "-" + out.substr(4, 4);
}

base::Result<std::string> newCode(int n) {
  if (!base::cryptoReady()) return std::unexpected(base::newError("the system's random source is not available"));
  std::string out;
  while (static_cast<int>(out.size()) < n) {
    auto b = static_cast<unsigned char>(base::randomBytes(1)[0]);
    // Bytes 0 to 239 are eight full runs of 30, so each character is equally likely. Keeping 240
    // to 255 would favour the first 16 characters. Byte 65, for example, gives index 5, the
    // character '7'.
    if (b > 239) continue;
    out += kAlphabet[b % 30];
  }
  return out;
}

// Dashes and spaces are dropped and letters upper-cased before the length is checked, so
// "abcd-2345" with n = 8 becomes "ABCD2345". Characters outside the alphabet, such as 0 or O, are
// refused and not mapped to a lookalike.
base::Result<std::string> normalizeCode(std::string_view text, int n) {
  std::string out;
  for (char c : text) {
    if (c == '-' || c == ' ') continue;
    out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  bool ok = static_cast<int>(out.size()) == n;
  for (char c : out) ok = ok && kAlphabet.find(c) != std::string_view::npos;
  if (!ok) return std::unexpected(base::errorf("that code is not {} characters from a Vexmoor device", n));
  return out;
}

base::Result<std::string> logPub(std::string_view id) {
  // Strict: 43 characters of the URL-safe alphabet, no padding, and no stray low bits.
  bool ok = id.size() == 43;
  for (char c : id)
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  std::optional<std::string> key;
  if (ok) key = base::decodeBase64URL(id);
  // 43 characters carry 258 bits for a 256-bit key, so the last one has two spare bits. Encoding
  // the key again and comparing refuses ids that differ only there, leaving one spelling per
  // device.
  if (!key || key->size() != 32 || base::encodeBase64URL(*key) != id)
    return std::unexpected(base::newError("bad device id"));
  return *key;
}

// Keeps "there are no keys" apart from "the keys cannot be read now". chainStore::get and
// sealedVault::load go on to the older store only for the first, so merging the two would change
// which store is used.
base::Error keyReadErr(const base::Error& err) {
  if (base::isNotExist(err)) return errNoDeviceKeys;
  return base::errorf("{}: {}", errKeysLocked, readErrText(err));
}

// ---- stores

std::string credmanStore::pathOf(const std::string& key) const {
  // Hashing turns a folder path, separators included, into one plain file name. The digest covers
  // the exact text, so another spelling of the same folder names another item.
  return folder_ + "/" + base::sha256Hex(std::string(kCredPrefix) + key);
}

// Every failure here, from a missing folder setting to data that will not unprotect, is reported
// as errNoDeviceKeys, so a chain with this store in front moves on to its second store.
base::Result<std::string> credmanStore::get(const std::string& key) {
  if (folder_.empty()) return std::unexpected(errNoDeviceKeys);
  auto sealed = base::readRegularFile(pathOf(key), 1 << 20);
  if (!sealed) return std::unexpected(errNoDeviceKeys);
  auto plain = unprotectData(*sealed);
  if (!plain) return std::unexpected(errNoDeviceKeys);
  return *plain;
}

base::Error credmanStore::put(const std::string& key, std::string_view bytes) {
  // Unlike get, which reports no keys for an empty folder, a write has to fail loudly, or the
  // caller would believe the wrap key was kept.
  if (folder_.empty()) return base::newError("no desktop data folder for the credential store");
  if (plat::SysError e = plat::makeFolders(folder_, 0700)) return base::errorf("create {}: {}", folder_, e.text());
  (void)plat::chmodPath(folder_, 0700);
  auto sealed = protectData(bytes);
  if (!sealed) return sealed.error();
  return writeAtomic(pathOf(key), *sealed, 0600);
}

void credmanStore::del(const std::string& key) {
  if (!folder_.empty()) (void)plat::removeFile(pathOf(key));
}

std::string fileVault::pathOf(const std::string& key) const {
  // Eight digest bytes give 16 hex digits, so the name is "wrap-", those digits and ".json".
  return remote_ + "/wrap-" + base::encodeHex(base::sha256(key).substr(0, 8)) + ".json";
}

std::string fileVault::name() const { return "file, mode 0600 (no OS keychain here): " + remote_; }

base::Result<std::string> fileVault::get(const std::string& key) {
  auto text = base::readFile(pathOf(key), 1 << 20);
  if (!text) return std::unexpected(keyReadErr(text.error()));
  return *text;
}

base::Error fileVault::put(const std::string& key, std::string_view bytes) {
  if (plat::SysError e = plat::makeFolders(remote_, 0700)) return base::errorf("create {}: {}", remote_, e.text());
  return writeAtomic(pathOf(key), bytes, 0600);
}

void fileVault::del(const std::string& key) { (void)plat::removeFile(pathOf(key)); }

base::Result<std::string> chainStore::get(const std::string& key) {
  auto v = first->get(key);
  // Only "no keys" leads to the older store. Any other error of the first store is returned, so an
  // unreadable item is not silently replaced by an older one.
  if (v || !base::is(v.error(), errNoDeviceKeys)) return v;
  return legacy->get(key);
}

// Writes go to the first store alone. An item left in the older one is hidden from then on, since
// get asks the first store before it.
base::Error chainStore::put(const std::string& key, std::string_view bytes) { return first->put(key, bytes); }

// Both stores must be cleared, or the next get would find the older item again.
void chainStore::del(const std::string& key) {
  first->del(key);
  legacy->del(key);
}

std::string chainStore::name() const {
  return first->name() + " (and " + legacy->name() + " for keys kept there before)";
}

// ---- the sealed vault

base::Result<deviceKeys> sealedVault::loadWith(secretStore& s, const std::string& dir) {
  auto raw = s.get(dir);
  if (!raw) return std::unexpected(raw.error());
  auto item = vaultItem::parse(*raw);
  // Wiped before the result is looked at, so the failing path clears the secret text too; the
  // opened plain text below is handled the same way.
  base::wipe(*raw);
  if (!item) return std::unexpected(item.error());
  auto sealed = base::readRegularFile(dir + "/sealed.bin", 1 << 20);
  if (!sealed) return std::unexpected(keyReadErr(sealed.error()));
  if (sealed->size() < base::kSealNonceSize) return std::unexpected(errNoDeviceKeys);
  // The folder text passed here must equal the one save gave to seal, so callers have to name the
  // folder the same way each time.
  auto plain = base::open(item->wrap, *sealed, dir);
  if (!plain) return std::unexpected(errNoDeviceKeys);
  auto keys = deviceKeys::parse(*plain);
  base::wipe(*plain);
  return keys;
}

base::Result<deviceKeys> sealedVault::load(const std::string& dir) {
  auto chain = std::dynamic_pointer_cast<chainStore>(store);
  if (!chain) return loadWith(*store, dir);
  // The stores are tried one by one instead of through chainStore::get, because a wrap in the
  // first store that does not open "sealed.bin" also counts as no keys, and the older store may
  // hold the one that does.
  auto k = loadWith(*chain->first, dir);
  if (k || !base::is(k.error(), errNoDeviceKeys)) return k;
  plat::FileInfo fi;
  // Without a sealed file no wrap key can help, so the older store is not asked.
  if (plat::statPath(dir + "/sealed.bin", false, fi)) return k;
  auto old = loadWith(*chain->legacy, dir);
  // The item is copied and stays in the older store as well. A failed copy is ignored, since the
  // keys are already loaded and the next load tries again.
  if (old) {
    // The keys move to the first store on first use.
    if (auto raw = chain->legacy->get(dir)) {
      (void)chain->first->put(dir, *raw);
      base::wipe(*raw);
    }
    return old;
  }
  // A locked older store is reported as such, so the caller does not take the device for one
  // without keys.
  if (base::is(old.error(), errKeysLocked)) return old;
  return k;
}

base::Error sealedVault::save(const std::string& dir, const deviceKeys& keys) {
  if (plat::SysError e = plat::makeFolders(dir, 0700)) return base::errorf("create {}: {}", dir, e.text());
  std::string remote = std::filesystem::path(dir).parent_path().string();
  // Both the parent and the device folder are labelled before any secret is written; a failure
  // here ends the save with no key material on disk from it.
  for (const auto& d : {remote, dir})
    if (auto err = rcLabelDir(config_, d))
      return base::newError("could not protect the remote control folder: " + err.text());
  // Each save makes a fresh wrap key and starts with an empty anchor, so a mark pinned earlier
  // does not carry over.
  vaultItem item;
  item.wrap = base::randomBytes(base::kSealKeySize);
  std::string plain = keys.json();
  auto sealed = base::seal(item.wrap, plain, dir);
  base::wipe(plain);
  if (!sealed) return sealed.error();
  if (auto err = writeAtomic(dir + "/sealed.bin", *sealed, 0600)) return err;
  std::string text = item.json();
  auto err = store->put(dir, text);
  base::wipe(text);
  // The new sealed file is useless without its wrap key, so it is taken away again when the store
  // refuses the item.
  if (err) {
    (void)plat::removeFile(dir + "/sealed.bin");
    return err;
  }
  return {};
}

base::Error sealedVault::remove(const std::string& dir) {
  store->del(dir);
  plat::SysError e = plat::removeFile(dir + "/sealed.bin");
  // A file that is already gone counts as removed, so remove can be repeated.
  if (e && !e.is(plat::errNotFound)) return base::errorf("remove {}/sealed.bin: {}", dir, e.text());
  return {};
}

base::Result<rcAnchor> sealedVault::anchor(const std::string& dir) {
  auto raw = store->get(dir);
  if (!raw) {
    // No stored item means nothing is pinned yet and gives an empty anchor, while a store that
    // cannot be read stays an error.
    if (base::is(raw.error(), errNoDeviceKeys)) return rcAnchor{};
    return std::unexpected(raw.error());
  }
  auto item = vaultItem::parse(*raw);
  base::wipe(*raw);
  if (!item) return rcAnchor{};
  return item->anchor;
}

base::Error sealedVault::setAnchor(const std::string& dir, int64_t len, const std::string& head) {
  auto raw = store->get(dir);
  if (!raw) return raw.error();
  auto item = vaultItem::parse(*raw);
  base::wipe(*raw);
  if (!item) return item.error();
  // The mark only moves forward. With 12 stored, a call with 9 or 12 succeeds without writing,
  // whatever head it brings, and 13 replaces both fields. The wrap key is written back unchanged.
  if (item->anchor.len >= len) return {};
  item->anchor = {len, head};
  std::string text = item->json();
  auto err = store->put(dir, text);
  base::wipe(text);
  return err;
}

std::shared_ptr<keyVault> defaultVault(const std::string& configFolder, const std::string& credentialsSetting) {
  auto file = std::make_shared<fileVault>(configFolder + "/remote");
  std::string desk = deskDataDir();
  auto cred = std::make_shared<credmanStore>(desk.empty() ? std::string() : desk + "/credman");
  std::shared_ptr<secretStore> s;
  // A non-empty variable wins over the setting and uses files alone. The "file" setting puts files
  // first but still reads keys from the credential store.
  if (!plat::getEnv("VEXMOOR_KEYCHAIN_NONE").empty()) {
    s = file;
  } else if (credentialsSetting == "file") {
    s = std::make_shared<chainStore>(file, cred);
  } else {
    s = cred;
  }
  return std::make_shared<sealedVault>(s, configFolder);
}

}  // namespace vxm
