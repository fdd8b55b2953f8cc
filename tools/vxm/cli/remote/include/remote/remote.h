// Remote control's lower half: one device's view (its folder, switch state and keys), the key
// vault, the signed device-group log that says who the person's devices are, and sealed mail
// between them. Everything the membership commands, the connector and the cross-device
// features need of it is declared here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "core/safetext.h"
#include "base/io.h"
#include "base/tasks.h"
#include "remote/channel.h"
#include "remote/lift.h"

namespace vxm {

struct client;

// ---- errors

/// "no device keys": none here, or what is stored does not open.
extern const base::Error errNoDeviceKeys;
/// A key file that exists but cannot be read; always wrapped with the system's error.
extern const base::Error errKeysLocked;
/// Kept for the interface: this system's store never lacks a login session.
extern const base::Error errNoCredentialManager;
/// "the group log from this source contradicts this device's copy".
extern const base::Error errLogContradicts;
/// "remote control is not enabled on this server yet" (wraps the service's 404 on "/log").
extern const base::Error errRemoteNotEnabled;
/// The device folder cannot be made: this command runs inside the model-command sandbox.
extern const base::Error errRemoteOutOfReach;

// ---- shared routines

/// Replaces a file whole (temporary file beside it, synced, mode set, renamed over it).
base::Error writeAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);
/// The device folder of a config folder and a service address.
std::string remoteDirIn(const std::string& configFolder, const std::string& address);
/// The raw machine identity: VXM_MACHINE_ID, else /etc/machine-id, else /var/lib/dbus/machine-id.
std::string rcMachineRaw();
/// The machine id for a device folder: 16 characters, empty without a raw identity.
std::string rcMachineFor(const std::string& raw, const std::string& dir);
/// VEXMOOR_DEVICE_NAME trimmed, else the host name before its first ".", else "linux".
std::string defaultDeviceName();
/// "My PC (2)" -> "my-pc-2".
std::string deviceSlug(std::string_view name);
/// Compact JSON (map keys sorted, <>& escaped) and a line feed, in one write.
base::Error writeJSONLine(base::Writer& w, const nlohmann::json& v);
/// One line of at most `limit` bytes decoded into `out`; "remote: request too long" past it.
base::Error readJSONLine(base::Reader& r, nlohmann::json& out, size_t limit);

// ---- keys

/// The three 32-byte secret seeds of a device; wiped when the value ends.
struct deviceKeys {
  std::string SignSeed;   ///< "sign_seed": Ed25519 identity
  std::string NoisePriv;  ///< "noise_priv": X25519 Noise static key
  std::string SSHSeed;    ///< "ssh_seed": Ed25519 SSH host key

  deviceKeys() = default;
  deviceKeys(const deviceKeys&) = default;
  deviceKeys& operator=(const deviceKeys&) = default;
  ~deviceKeys();

  /// The device id: unpadded URL-safe base64 of the Ed25519 public key (43 characters).
  std::string id() const;
  /// The Noise static key pair (secret, public).
  base::keyPair noiseKey() const;
  /// The SSH host public key (32 bytes).
  std::string sshPub() const;
  /// The Ed25519 key pair of the identity.
  base::keyPair signKey() const;
  /// {"sign_seed","noise_priv","ssh_seed"} in standard padded base64.
  std::string json() const;
  /// The keys of that JSON; an empty "sign_seed" is `errNoDeviceKeys`.
  static base::Result<deviceKeys> parse(std::string_view text);
};

base::Result<deviceKeys> newDeviceKeys();
/// Four characters, "-", four characters, from the SHA-256 of the id's text.
std::string rcFingerprint(std::string_view id);
/// `n` symbols of "23456789ABCDEFGHJKMNPQRSTVWXYZ".
base::Result<std::string> newCode(int n);
/// The code without "-" and blanks, upper case; "that code is not %d characters from a
/// Vexmoor device" when it is anything else.
base::Result<std::string> normalizeCode(std::string_view text, int n);
/// The 32-byte Ed25519 key of an id, or "bad device id".
base::Result<std::string> logPub(std::string_view id);
/// A missing file is `errNoDeviceKeys`; anything else `errKeysLocked` with the error.
base::Error keyReadErr(const base::Error& err);

// ---- the key vault

/// The pinned mark of the group log: its length and head.
struct rcAnchor {
  int64_t len = 0;
  std::string head;
};

/// One byte string per device folder.
class secretStore {
 public:
  virtual ~secretStore() = default;
  virtual void del(const std::string& key) = 0;
  /// The bytes, or `errNoDeviceKeys` when there are none.
  virtual base::Result<std::string> get(const std::string& key) = 0;
  virtual std::string name() const = 0;
  virtual base::Error put(const std::string& key, std::string_view bytes) = 0;
};

/// The sealed credential store of this user: one 0600 file per device folder in the desktop
/// data folder's "credman" (0700), sealed for this user.
class credmanStore : public secretStore {
 public:
  explicit credmanStore(std::string folder) : folder_(std::move(folder)) {}
  void del(const std::string& key) override;
  base::Result<std::string> get(const std::string& key) override;
  std::string name() const override { return "sealed credential store of this user"; }
  base::Error put(const std::string& key, std::string_view bytes) override;
  /// The file that holds the item of a device folder.
  std::string pathOf(const std::string& key) const;

 private:
  std::string folder_;
};

/// The "wrap-" file in the config folder's "remote" folder (no keychain in use).
class fileVault : public secretStore {
 public:
  explicit fileVault(std::string remoteFolder) : remote_(std::move(remoteFolder)) {}
  void del(const std::string& key) override;
  base::Result<std::string> get(const std::string& key) override;
  std::string name() const override;
  base::Error put(const std::string& key, std::string_view bytes) override;
  std::string pathOf(const std::string& key) const;

 private:
  std::string remote_;
};

/// Reads try the first store, then the legacy one; writes go to the first; removals to both.
class chainStore : public secretStore {
 public:
  chainStore(std::shared_ptr<secretStore> first, std::shared_ptr<secretStore> legacy)
      : first(std::move(first)), legacy(std::move(legacy)) {}
  void del(const std::string& key) override;
  base::Result<std::string> get(const std::string& key) override;
  std::string name() const override;
  base::Error put(const std::string& key, std::string_view bytes) override;

  std::shared_ptr<secretStore> first, legacy;
};

class keyVault {
 public:
  virtual ~keyVault() = default;
  virtual base::Result<rcAnchor> anchor(const std::string& dir) = 0;
  virtual base::Result<deviceKeys> load(const std::string& dir) = 0;
  virtual std::string name() const = 0;
  virtual base::Error remove(const std::string& dir) = 0;
  virtual base::Error save(const std::string& dir, const deviceKeys& keys) = 0;
  virtual base::Error setAnchor(const std::string& dir, int64_t len, const std::string& head) = 0;
};

/// The keys sealed in "sealed.bin" under a wrap key that one `secretStore` keeps.
class sealedVault : public keyVault {
 public:
  /// `configFolder` names the folder whose "remote" is protected from contained commands.
  sealedVault(std::shared_ptr<secretStore> store, std::string configFolder)
      : store(std::move(store)), config_(std::move(configFolder)) {}
  base::Result<rcAnchor> anchor(const std::string& dir) override;
  base::Result<deviceKeys> load(const std::string& dir) override;
  std::string name() const override { return store->name() + ", sealed file in the protected folder"; }
  base::Error remove(const std::string& dir) override;
  base::Error save(const std::string& dir, const deviceKeys& keys) override;
  base::Error setAnchor(const std::string& dir, int64_t len, const std::string& head) override;

  std::shared_ptr<secretStore> store;

 private:
  base::Result<deviceKeys> loadWith(secretStore& s, const std::string& dir);
  std::string config_;
};

/// VEXMOOR_KEYCHAIN_NONE: the file store; VEXMOOR_CREDENTIALS=file: the file store with the
/// credential store as the legacy one; else the credential store.
std::shared_ptr<keyVault> defaultVault(const std::string& configFolder, const std::string& credentialsSetting);

// ---- the signed group log

/// The signed body of one log entry (bytes fields raw; base64 in the JSON).
struct logEntry {
  int64_t V = 1;
  int64_t Seq = 0;
  std::string Prev, Op, Subject, By;
  int64_t Ts = 0;
  std::string Noise, SSH, Name, Kind, Pop, Machine, Why;

  /// The entry's JSON, keys in their fixed order, empty optional fields left out.
  std::string encode() const;
};

/// One stored entry: the body exactly as signed, and its 64-byte signature.
struct logRecord {
  std::string Body, Sig;
  bool operator==(const logRecord&) const = default;
};

struct groupDevice {
  std::string ID, Name, Kind, Noise, SSH, AddedBy;
  int64_t AddedAt = 0;
  bool Revoked = false;
  int64_t Seq = 0;
  std::string Machine;
  // A device reached through a share rather than the log.
  std::string Grant, Scope;
  int64_t GrantExpires = 0;
};

struct group {
  std::vector<logRecord> Records;
  std::map<std::string, groupDevice> Devices;
  std::string Head;
};

/// Verifies a whole log from its genesis.
base::Result<group> verifyLog(const std::vector<logRecord>& records);
/// Fills "v", "seq", "prev" and "by" and signs the entry.
base::Result<logRecord> signEntry(const deviceKeys& keys, const group& g, logEntry e);
/// SHA-256 of a body as 64 lower-case hex digits.
std::string logHash(std::string_view body);
/// The bytes a device signs to prove it holds its keys.
std::string joinPop(std::string_view noise, std::string_view ssh, std::string_view name, std::string_view kind);
bool holdsMark(const std::vector<logRecord>& records, int64_t len, const std::string& head);
/// A JSON array of {"body","sig"}; an error for anything else.
base::Result<std::vector<logRecord>> recordsFrom(const nlohmann::json& v);
nlohmann::json recordsJSON(const std::vector<logRecord>& records);
/// A stored log: (group, refusal text); a missing file is the empty group and no text.
std::pair<group, std::string> readPinnedFile(const std::string& path);

// ---- sealed mail

inline constexpr size_t kSealedMax = 61440;

struct sealedPlain {
  std::string to, topic;
  int64_t ver = 0;
  std::string data;
};

struct rcMail {
  std::string topic, from, from_name;
  int64_t ver = 0;
  std::string data;
};
nlohmann::ordered_json mailJSON(const rcMail& m);

/// One Noise X message from the sender's static key to the recipient's.
base::Result<std::string> sealTo(const base::keyPair& sender, std::string_view recipientNoise, const std::string& to,
                                 const std::string& topic, int64_t ver, std::string_view data);
/// The plaintext and the sender's authenticated static key.
base::Result<std::pair<sealedPlain, std::string>> openSealed(const base::keyPair& own, std::string_view blob);

// ---- the device's view

/// The switch state kept in "state.json".
struct rcState {
  bool On = false;
  bool Agents = false;
  std::string Device, Name, Kind, Fork;
  bool UserOff = false;
  std::string json() const;
  /// The state of that text; the zero state when it is not a JSON object.
  static rcState parse(std::string_view text);
};

/// One device's remote-control view; one per command or connector, never shared between
/// processes.
class rcLocal {
 public:
  rcLocal(client& c, std::string dir, std::shared_ptr<keyVault> vault);
  rcLocal(const rcLocal&) = delete;
  rcLocal& operator=(const rcLocal&) = delete;

  client& c;
  const std::string dir;
  std::shared_ptr<keyVault> vault;
  /// Loaded at most once by `loadKeys`.
  std::optional<deviceKeys> keys;

  group grp() const;
  std::string bad() const;
  rcState st() const;
  rcAnchor mark() const;
  void setGroup(group g, std::string text);
  base::Error loadKeys();

  base::Error saveState();
  void reloadState();
  /// What is wrong with "state.json" when it is there but unreadable as settings; empty
  /// otherwise (a missing file is a device never turned on).
  std::string stateBad() const;
  /// Reload, change and save, under the lock of "state.lock" so another process's change is
  /// never undone by this one.
  base::Error changeState(const std::function<void(rcState&)>& change);
  base::Error noteFork(const std::string& text);

  /// One JSON call under "/vxm/v1/remote", with one retry after a 401.
  base::Error api(const base::Context& ctx, std::string_view method, const std::string& path,
                  const nlohmann::json* body, nlohmann::json* out);

  std::string machine() const;

  // The group log.
  void readMark();
  base::Error pin(const group& g);
  base::Error advanceMark(const group& g);
  void reloadPinned();
  base::Result<bool> adopt(const std::vector<logRecord>& records, const std::string& source);
  base::Result<std::vector<std::string>> pull(const base::Context& ctx);
  void repairLog(const base::Context& ctx);
  base::Error appendEntry(const base::Context& ctx, logEntry e);

  // Sealed mail.
  base::Result<int> sealAll(const base::Context& ctx, const std::string& to, const std::string& topic,
                            std::string_view data);
  base::Error fetchInbox(const base::Context& ctx);
  base::Result<std::vector<rcMail>> readInbox(const std::string& topic);
  base::Error inboxTake(const std::string& topic);
  /// Moves the waiting mails of that topic, sender and stamp to "inbox-held/", out of the way of
  /// later reads and kept for a program that understands them.
  base::Error inboxHold(const std::string& topic, const std::string& from, int64_t ver);

  // The device channel.
  /// One upgrade of a relay path with this token.
  rcUpgrade upgradeWith(const base::Context& ctx, const std::string& path, base::Clock::duration limit,
                        const std::string& token);
  /// An upgraded relay stream: one token refresh after a 401; a 404 without a code is
  /// `errRemoteNotEnabled`.
  base::Result<rcStreamPtr> upgrade(const base::Context& ctx, const std::string& path, base::Clock::duration limit);
  /// The channel to a device (30 s for the relay, 15 s for the handshake, or the context's
  /// earlier deadline); a device answering with another key than its own is refused.
  base::Result<std::unique_ptr<noiseConn>> dial(const base::Context& ctx, const groupDevice& d);
  /// Dials, sends the request and reads the reply, which `reply` receives also when it is a
  /// refusal; the channel then stands at the service's own data.
  base::Result<std::unique_ptr<noiseConn>> openService(const base::Context& ctx, const groupDevice& d, rcRequest req,
                                                       rcReply* reply);
  /// Opens the service and reads one result line (at most 32 MiB) into `out`.
  base::Error callService(const base::Context& ctx, const groupDevice& d, nlohmann::json& out, const rcRequest& req);
  /// `callService` raced: a new try every 0.5 s while none has answered (at most 8 at once,
  /// and none while a try that opened within 1.5 s reads its answer), each opening within 5 s,
  /// all within `budget`; the first answer is decoded into `out`. A device's refusal ends it.
  base::Error callServiceHedged(const base::Context& ctx, const groupDevice& d, nlohmann::json& out,
                                base::Clock::duration budget, const rcRequest& req);
  /// `openService` raced the same way until `deadline`, each try within 5 s; the first channel
  /// (or refusal) wins and every channel that opens after it is closed.
  base::Result<std::unique_ptr<noiseConn>> openServiceHedged(const base::Context& ctx, const groupDevice& d,
                                                             base::Clock::time_point deadline, const rcRequest& req,
                                                             rcReply* reply);

  // Moving a session from one device to another.
  /// Moves session `id` of `from` to `to` (with its work folder when `files`), telling
  /// `notice` what moves where; unless `keep`, a terminal session on `from` is ended once `to`
  /// took it. On success `notes` say what did not move and `result` is the target's.
  base::Error liftSession(const base::Context& ctx, const groupDevice& from, const groupDevice& to,
                          const std::string& id, bool files, bool keep,
                          const std::function<void(const std::string&)>& notice, std::vector<std::string>& notes,
                          rcLiftResult& result);
  /// The same with the whole export request, "no_start" for the target and progress steps
  /// (none when `progress` is empty).
  base::Error liftSessionX(const base::Context& ctx, const groupDevice& from, const groupDevice& to, bool keep,
                           bool noStart, const std::function<void(const std::string&)>& notice,
                           const std::function<void(const xdStep&)>& progress, const rcRequest& exportReq,
                           std::vector<std::string>& notes, rcLiftResult& result);
  /// Moves an agent session of `from` to `to` through a move job on `from`, which this only
  /// follows: each new step goes to `step`, a lost stream is attached to again for as long as
  /// `from` is heard from within `timers.silence`, and a source without the move service gets
  /// the plain lift. `exportReq` names the session as for a lift export ("id" or "meta").
  base::Error xdMoveDrive(const base::Context& ctx, const groupDevice& from, const groupDevice& to, bool noStart,
                          const std::function<void(const xdStep&)>& step, const rcRequest& exportReq,
                          rcLiftResult& result, std::vector<std::string>& notes, const xdDriveTimes& timers = {});
  /// After a handshake with a member: a longer log of the peer's is fetched in the background,
  /// one of the same length and another head is noted as a fork.
  void notePeerHead(const base::Context& ctx, const groupDevice& d, int64_t len, const std::string& head);
  /// The member a person's text names ("this", "id:ID", an id, a name, a slug, a prefix).
  base::Result<groupDevice> findDevice(const std::string& text);
  /// Among devices of one name: the online ones if any, then the one added last.
  groupDevice pickSameName(const std::vector<groupDevice>& devices);

  // Membership.
  /// None when this device's keys load, its log is not refused and it is a member.
  base::Error requireMember();
  /// The names of the other members on that machine with that kind, joined with ", ".
  std::string replacesName(const std::string& id, const std::string& machineID, const std::string& kind);

 private:
  mutable std::mutex mu_;
  rcState state_;
  std::string stateBad_;
  group g_;
  std::string logBad_;
  rcAnchor mark_;
  std::mutex inboxMu_;
  std::atomic<bool> peerFetch_{false};
  // Last, so that its tasks end before anything they use.
  base::TaskGroup bg_;
};

/// The SSH wire form of an Ed25519 public key (the key type and the 32 bytes, each
/// length-prefixed); an error for a key of another length.
base::Result<std::string> sshKeyBlob(std::string_view pub);
/// The one-line form "ssh-ed25519 BASE64" of that key.
base::Result<std::string> sshAuthorizedKey(std::string_view pub);
/// Writes "known_hosts" in the device folder (whole, 0600) for the verified group's live
/// members and the computers lent to this device (by their id's alias) and gives its path; a
/// member whose key does not convert fails it all.
base::Result<std::string> sshKnownHosts(rcLocal& r);

/// The view of this client's device: the folder made (0700), the state read and the pinned
/// log verified. Inside the sandbox: `errRemoteOutOfReach`.
base::Result<std::unique_ptr<rcLocal>> openLocal(client& c);

}  // namespace vxm
