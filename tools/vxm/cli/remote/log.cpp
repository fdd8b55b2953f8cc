// The signed device-group log: verification from the genesis, signing, and the device's
// pinned copy with its mark, which only ever grows.
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "lockfile.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "remote/remote.h"

namespace vxm {
namespace {

const char* const kOlderText =
    "the pinned group log is older than this device has already seen (a torn file or a restore); nothing acts on it "
    "until a device or the server supplies the rest";

// A body decoded for checking; the bytes fields raw.
base::Result<logEntry> decodeBody(std::string_view body) {
  auto v = base::jsonParse(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(base::newError("the entry is not a JSON object"));
  logEntry e;
  // Cleared so that a body without "v" fails verifyLog's check for version 1, whatever default the
  // struct carries.
  e.V = 0;
  // An absent or null field leaves the target alone and is no error; only a wrong type is.
  // Required fields are therefore enforced later, by the checks in verifyLog.
  auto num = [&](const char* k, int64_t& out) -> base::Error {
    if (!v->contains(k) || (*v)[k].is_null()) return {};
    if (!(*v)[k].is_number_integer()) return base::errorf("\"{}\" is not a whole number", k);
    out = (*v)[k].get<int64_t>();
    return {};
  };
  auto text = [&](const char* k, std::string& out) -> base::Error {
    if (!v->contains(k) || (*v)[k].is_null()) return {};
    if (!(*v)[k].is_string()) return base::errorf("\"{}\" is not a text", k);
    out = (*v)[k].get<std::string>();
    return {};
  };
  auto bytes = [&](const char* k, std::string& out) -> base::Error {
    std::string t;
    if (auto err = text(k, t)) return err;
    if (t.empty()) return {};
    auto d = base::decodeBase64(t);
    if (!d) return base::errorf("\"{}\" is not base64", k);
    out = std::move(*d);
    return {};
  };
  // The braced list runs every decoder in order before the loop starts, so the error returned is
  // that of the first bad field in this list, not in the body's own order.
  for (auto err :
       {num("v", e.V), num("seq", e.Seq), text("prev", e.Prev), text("op", e.Op), text("subject", e.Subject),
        text("by", e.By), num("ts", e.Ts), bytes("noise", e.Noise), bytes("ssh", e.SSH), text("name", e.Name),
        text("kind", e.Kind), bytes("pop", e.Pop), text("machine", e.Machine), text("why", e.Why)})
    if (err) return std::unexpected(err);
  return e;
}

// Whole records are compared, signature included. Equal logs are prefixes of each other, and an
// empty log is a prefix of any log.
bool isPrefix(const std::vector<logRecord>& a, const std::vector<logRecord>& b) {
  if (a.size() > b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (!(a[i] == b[i])) return false;
  return true;
}

}  // namespace

// The text made here is what signEntry signs and what the next entry's Prev hashes. verifyLog
// works on the stored body and never encodes it again, so a change to this layout affects new
// entries only.
std::string logEntry::encode() const {
  nlohmann::ordered_json v{{"v", V},   {"seq", Seq}, {"prev", Prev}, {"op", Op}, {"subject", Subject},
                           {"by", By}, {"ts", Ts}};
  if (!Noise.empty()) v["noise"] = base::encodeBase64(Noise);
  if (!SSH.empty()) v["ssh"] = base::encodeBase64(SSH);
  if (!Name.empty()) v["name"] = Name;
  if (!Kind.empty()) v["kind"] = Kind;
  if (!Pop.empty()) v["pop"] = base::encodeBase64(Pop);
  if (!Machine.empty()) v["machine"] = Machine;
  if (!Why.empty()) v["why"] = Why;
  return base::jsonEncode(v);
}

// Covers the body alone, without the signature. The chain's Prev, the group's Head and the mark's
// head are all this value, so they can be compared directly.
std::string logHash(std::string_view body) { return base::sha256Hex(body); }

// The text a joining device signs with its own key to prove that it chose these keys, name and
// kind. The signer and verifyLog must build it byte for byte alike. The two keys need no separator
// because verifyLog insists on 32 bytes for each.
std::string joinPop(std::string_view noise, std::string_view ssh, std::string_view name, std::string_view kind) {
  std::string out = "vxm-rc-join-v1\n";
  out += noise;
  out += ssh;
  out += name;
  out += '\n';
  out += kind;
  return out;
}

// A mark is a length and the hash of the last body at that length. With len 3, the body of
// records[2] must hash to head: a log of 5 records with the same third body passes, one of 2
// records fails. Length 0 accepts any log and a negative length none.
bool holdsMark(const std::vector<logRecord>& records, int64_t len, const std::string& head) {
  if (len == 0) return true;
  if (len < 0 || static_cast<int64_t>(records.size()) < len) return false;
  return logHash(records[static_cast<size_t>(len - 1)].Body) == head;
}

// Replays the log from the first entry, so each check sees the members as they stood at that
// point. The first bad entry fails the whole log; no partial group is returned. An empty list
// gives an empty group with an empty Head.
base::Result<group> verifyLog(const std::vector<logRecord>& records) {
  group g;
  g.Records = records;
  std::string head;
  for (size_t i = 0; i < records.size(); i++) {
    const logRecord& r = records[i];
    auto e = decodeBody(r.Body);
    if (!e) return std::unexpected(base::errorf("log entry {}: {}", i, e.error()));
    // Entry 0 must carry Seq 0 and an empty Prev; entry 4 must carry Seq 4 and the hash of entry
    // 3's body. A dropped, repeated or reordered entry breaks one of the two.
    if (e->V != 1 || e->Seq != static_cast<int64_t>(i) || e->Prev != head)
      return std::unexpected(base::errorf("log entry {} does not follow the one before it", i));
    // The signer's id yields its public key, so the signature is checked before the signer is
    // looked up. Whether that key belongs to a member is a separate question, answered below.
    auto by = logPub(e->By);
    if (!by || !base::ed25519Verify(*by, r.Body, r.Sig))
      return std::unexpected(base::errorf("log entry {} has a bad signature", i));
    if (e->Op == "genesis") {
      if (i != 0 || e->By != e->Subject) return std::unexpected(base::errorf("log entry {}: a misplaced genesis", i));
    } else if (e->Op == "add" || e->Op == "revoke" || e->Op == "update") {
      if (i == 0) return std::unexpected(base::newError("the log does not start with a genesis"));
      // Membership is judged at this point of the replay. A device revoked by entry 5 cannot sign
      // entry 6, while what it signed in entries 1 to 4 stays valid.
      auto s = g.Devices.find(e->By);
      if (s == g.Devices.end() || s->second.Revoked)
        return std::unexpected(base::errorf("log entry {} is signed by a device that is not a member", i));
    } else {
      return std::unexpected(base::errorf("log entry {}: unknown op {}", i, base::quote(e->Op)));
    }
    // The subject must be a live member just like the signer. Nothing asks that the two differ, so
    // a device may revoke or rename itself.
    if (e->Op == "revoke" || e->Op == "update") {
      auto d = g.Devices.find(e->Subject);
      if (d == g.Devices.end() || d->second.Revoked)
        return std::unexpected(base::errorf("log entry {} {} a device that is not a member", i,
                                            e->Op == "revoke" ? "revokes" : "updates"));
      if (e->Op == "revoke") {
        // The device stays in the map with a flag rather than being erased. That is what keeps its
        // id and its connection key from being added again further down.
        d->second.Revoked = true;
      } else {
        d->second.Name = rcClean(e->Name);
      }
    } else {
      auto subj = logPub(e->Subject);
      if (!subj) return std::unexpected(base::errorf("log entry {}: {}", i, subj.error()));
      if (g.Devices.count(e->Subject))
        return std::unexpected(base::errorf("log entry {} adds a device already seen", i));
      // The proof is checked over the name and kind as they were sent; rcClean is applied only
      // when the device is stored. Cleaning first would change the signed text and fail the proof
      // whenever cleaning alters a name.
      if (e->Noise.size() != 32 || e->SSH.size() != 32 ||
          !base::ed25519Verify(*subj, joinPop(e->Noise, e->SSH, e->Name, e->Kind), e->Pop))
        return std::unexpected(base::errorf("log entry {}: the device's own proof of its keys is bad", i));
      // Revoked devices are compared too. Connection keys have to be unique because readInbox
      // finds a message's sender by that key alone.
      for (const auto& [id, d] : g.Devices)
        if (d.Noise == e->Noise)
          return std::unexpected(base::errorf("log entry {} reuses a device's connection key", i));
      groupDevice d;
      d.ID = e->Subject;
      d.Name = rcClean(e->Name);
      d.Kind = rcClean(e->Kind);
      d.Noise = e->Noise;
      d.SSH = e->SSH;
      d.AddedBy = e->By;
      d.AddedAt = e->Ts;
      d.Seq = static_cast<int64_t>(i);
      d.Machine = e->Machine;
      g.Devices[d.ID] = std::move(d);
    }
    head = logHash(r.Body);
  }
  g.Head = head;
  return g;
}

// The caller fills in the op, the subject and the op's own fields; version, position, link and
// signer are overwritten here. On a group with 4 records the entry gets Seq 4 and the hash of
// record 3's body, so it fits that exact group and must be signed anew if the log grows.
base::Result<logRecord> signEntry(const deviceKeys& keys, const group& g, logEntry e) {
  e.V = 1;
  e.Seq = static_cast<int64_t>(g.Records.size());
  e.Prev = g.Head;
  e.By = keys.id();
  logRecord r;
  r.Body = e.encode();
  auto sig = base::ed25519Sign(keys.signKey().secret, r.Body);
  if (!sig) return std::unexpected(sig.error());
  r.Sig = std::move(*sig);
  return r;
}

// One malformed record refuses the whole list. Only the shape and the base64 are checked here;
// signatures and order are left to verifyLog.
base::Result<std::vector<logRecord>> recordsFrom(const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected(base::newError("the log is not a JSON array"));
  std::vector<logRecord> out;
  for (const auto& x : v) {
    if (!x.is_object() || !x.contains("body") || !x["body"].is_string() || !x.contains("sig") || !x["sig"].is_string())
      return std::unexpected(base::newError("a log record is not {\"body\",\"sig\"}"));
    auto b = base::decodeBase64(x["body"].get<std::string>());
    auto s = base::decodeBase64(x["sig"].get<std::string>());
    if (!b || !s) return std::unexpected(base::newError("a log record is not base64"));
    out.push_back({std::move(*b), std::move(*s)});
  }
  return out;
}

nlohmann::json recordsJSON(const std::vector<logRecord>& records) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : records)
    out.push_back(nlohmann::json{{"body", base::encodeBase64(r.Body)}, {"sig", base::encodeBase64(r.Sig)}});
  return out;
}

// There are three outcomes: a verified group with no reason, an empty group with a reason when the
// text is bad, and an empty group with no reason when the file could not be read. A caller that
// needs a real log must look at Records as well as the reason.
std::pair<group, std::string> readPinnedFile(const std::string& path) {
  auto text = base::readRegularFile(path, 64 << 20);
  if (!text) return {group{}, ""};
  auto v = base::jsonParse(*text);
  // Starts out as an error so that text which is not JSON leaves through the same exit as a bad
  // record list.
  base::Result<std::vector<logRecord>> recs = std::unexpected(base::Error());
  if (v) recs = recordsFrom(*v);
  if (!v || !recs) return {group{}, "pinned log: " + (v ? recs.error() : v.error()).text()};
  auto g = verifyLog(*recs);
  if (!g) return {group{}, "the pinned group log is bad: " + g.error().text()};
  return {std::move(*g), ""};
}

// ---- the device's copy

void rcLocal::readMark() {
  auto a = vault->anchor(dir);
  if (!a) return;
  std::lock_guard lk(mu_);
  // A vault mark shorter than the one in memory is ignored, so the mark never steps back. An equal
  // one goes on, because the group held now still has to be checked against it.
  if (a->len < mark_.len) return;
  mark_ = *a;
  if (!holdsMark(g_.Records, mark_.len, mark_.head)) {
    // The group is emptied as well as marked bad, so code that looks only at Devices finds no
    // members to act on. readInbox and inboxTake then leave the stored mail alone.
    g_ = group{};
    logBad_ = kOlderText;
  }
}

base::Error rcLocal::advanceMark(const group& g) {
  if (g.Records.empty()) return {};
  auto len = static_cast<int64_t>(g.Records.size());
  // The vault is written before the copy in memory. A vault without device keys is tolerated: the
  // mark then lives only in this object. Any other failure leaves the mark in memory where it was.
  if (auto err = vault->setAnchor(dir, len, g.Head); err && !base::is(err, errNoDeviceKeys))
    return base::errorf("could not record the group log's position in the keychain: {}", err);
  std::lock_guard lk(mu_);
  if (len > mark_.len) mark_ = {len, g.Head};
  return {};
}

// Merges the group with the file under the log's lock file, then moves the mark. The caller passes
// a group that verifyLog has built, since no signature is checked here.
base::Error rcLocal::pin(const group& g) {
  folderLock lk(dir + "/log.lock");
  if (lk.err) return base::errorf("the group log's lock: {}", lk.err);
  // Read again under the lock, because another process may have moved the mark on. The group must
  // hold that newer mark, not the one this object last saw.
  readMark();
  rcAnchor m = mark();
  if (!holdsMark(g.Records, m.len, m.head)) return errLogContradicts;
  std::string path = dir + "/log.json";
  auto [disk, why] = readPinnedFile(path);
  // The file has a say only if it is readable, not empty and holds the mark. Otherwise the group
  // given replaces it, and no backup of it is made.
  if (why.empty() && !disk.Records.empty() && holdsMark(disk.Records, m.len, m.head)) {
    // If the file holds 5 records and the group its first 3, the file's 5 become the group in
    // memory and the mark moves to 5. Equal logs also end here, with no write.
    if (isPrefix(g.Records, disk.Records)) {
      // A longer log another process wrote is never shortened.
      setGroup(disk, "");
      return advanceMark(disk);
    }
    if (!isPrefix(disk.Records, g.Records)) return errLogContradicts;
    // Reached only when the new log extends the one on disk, so the backup is a shorter, good
    // copy. openLocal falls back to it; failing to write it does not stop the pin.
    if (auto old = base::readFile(path)) (void)writeAtomic(dir + "/log.json.1", *old, 0600);
  }
  // The file goes first and the mark last. If the process stops in between, the file is ahead of
  // the mark, which holdsMark accepts; the other way round readMark would reject the file.
  if (auto err = writeAtomic(path, base::jsonEncode(recordsJSON(g.Records)), 0600)) return err;
  setGroup(g, "");
  return advanceMark(g);
}

void rcLocal::reloadPinned() {
  auto [disk, why] = readPinnedFile(dir + "/log.json");
  if (!why.empty()) return;
  std::lock_guard lk(mu_);
  // Takes up what another process has pinned, but only if it holds the mark and extends the group
  // in memory. A shorter or different file changes nothing here.
  if (holdsMark(disk.Records, mark_.len, mark_.head) && isPrefix(g_.Records, disk.Records)) {
    g_ = std::move(disk);
    logBad_.clear();
  }
}

// True means a longer log was pinned, false that there was nothing to take, and an error that the
// log is bad, contradicts ours or could not be pinned. For a bad or contradicting log a note also
// goes into the state through noteFork.
base::Result<bool> rcLocal::adopt(const std::vector<logRecord>& records, const std::string& source) {
  reloadPinned();
  group held = grp();
  rcAnchor m = mark();
  // With neither a log nor a mark there is nothing to check against, so a first log is never taken
  // from here.
  if (held.Records.empty() && m.len == 0) return false;
  auto g = verifyLog(records);
  if (!g) {
    (void)noteFork(source + " sent a bad group log: " + g.error().text());
    return std::unexpected(base::errorf("{}: {}", errLogContradicts, g.error().text()));
  }
  const std::string contradiction = source + " sent a group log that contradicts this device's copy";
  if (holdsMark(g->Records, m.len, m.head)) {
    if (isPrefix(held.Records, g->Records)) {
      if (g->Records.size() > held.Records.size()) {
        if (auto err = pin(*g)) return std::unexpected(err);
        return true;
      }
      return false;
    }
    // The log holds the mark but ends before our copy: with a mark of 3 and 5 records held, a
    // matching log of 4 is merely behind.
    if (isPrefix(g->Records, held.Records)) return false;
    (void)noteFork(contradiction);
    return std::unexpected(errLogContradicts);
  }
  // A shorter copy that is a start of this one is only behind; any other (a rollback to
  // another branch, another genesis) contradicts this device's copy as a longer one would.
  if (static_cast<int64_t>(g->Records.size()) < m.len && isPrefix(g->Records, held.Records)) return false;
  (void)noteFork(contradiction);
  return std::unexpected(errLogContradicts);
}

base::Result<std::vector<std::string>> rcLocal::pull(const base::Context& ctx) {
  nlohmann::json reply;
  if (auto err = api(ctx, "GET", "/log", nullptr, &reply)) return std::unexpected(err);
  std::vector<std::string> online;
  std::vector<logRecord> entries;
  if (reply.is_object()) {
    if (reply.contains("online") && reply["online"].is_array())
      for (const auto& o : reply["online"])
        if (o.is_string()) online.push_back(rcClean(o.get<std::string>()));
    if (reply.contains("entries") && !reply["entries"].is_null()) {
      auto recs = recordsFrom(reply["entries"]);
      if (!recs) {
        (void)noteFork("the server sent a bad group log: " + recs.error().text());
        return std::unexpected(base::errorf("{}: {}", errLogContradicts, recs.error().text()));
      }
      entries = std::move(*recs);
    }
  }
  auto changed = adopt(entries, "the server");
  if (!changed) return std::unexpected(changed.error());
  size_t n = entries.size();
  // Fetched after adopt, which may have pinned a longer log. The lengths compared below are
  // therefore those after the merge.
  group held = grp();
  size_t m = held.Records.size();
  if (n == m) {
    reloadState();
    // Clears only the note written by the branch for an empty server log. A note about a
    // contradiction stays, even when the lengths match. The state is reloaded first so that a note
    // from another process is seen.
    if (base::hasPrefix(st().Fork, "the server has no group log")) (void)noteFork("");
  } else if (n > 0 && n < m) {
    // With 3 records on the server and 5 here, records 3 and 4 are posted in that order. The first
    // failure ends the loop, since a later entry links to the one before it; the next pull starts
    // from whatever the server then has.
    for (size_t i = n; i < m; i++) {
      nlohmann::json body = nlohmann::ordered_json{{"body", base::encodeBase64(held.Records[i].Body)},
                                                   {"sig", base::encodeBase64(held.Records[i].Sig)}};
      if (api(ctx, "POST", "/log", &body, nullptr)) break;
    }
  } else if (n == 0 && m > 0) {
    (void)noteFork("the server has no group log, but this device has one; it stays pinned");
  }
  return online;
}

void rcLocal::repairLog(const base::Context& ctx) {
  // Runs a pull for at most 20 seconds and drops its result, so a failed repair does not disturb
  // the caller.
  auto [sub, cancel] = base::withTimeout(ctx, std::chrono::seconds(20));
  (void)pull(sub);
  cancel();
}

base::Error rcLocal::appendEntry(const base::Context& ctx, logEntry e) {
  if (auto err = loadKeys()) return err;
  for (int attempt = 0;; attempt++) {
    // A contradicting server log does not stop the append: the entry is built on this device's own
    // pinned copy. Any other failure ends it before anything is signed.
    if (auto p = pull(ctx); !p && !base::is(p.error(), errLogContradicts)) return p.error();
    group held = grp();
    auto rec = signEntry(*keys, held, e);
    if (!rec) return rec.error();
    auto recs = held.Records;
    recs.push_back(*rec);
    // The log is verified with the new entry before it is sent. An entry our own rules refuse,
    // such as revoking a device that is no member, fails here and never reaches the service.
    auto g = verifyLog(recs);
    if (!g) return g.error();
    nlohmann::json body =
        nlohmann::ordered_json{{"body", base::encodeBase64(rec->Body)}, {"sig", base::encodeBase64(rec->Sig)}};
    base::Error err = api(ctx, "POST", "/log", &body, nullptr);
    // On a 409 the loop pulls and signs again, because Seq and Prev must fit the longer log.
    // Attempts 0 to 2 may repeat, so at most four posts are made.
    if (auto* a = base::as<apiError>(err); a && a->Status == 409 && attempt < 3) continue;
    if (err) return err;
    // Pinned only once the service has accepted the entry, so a refused one never enters the local
    // log.
    return pin(*g);
  }
}

}  // namespace vxm
