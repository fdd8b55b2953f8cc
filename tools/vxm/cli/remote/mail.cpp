// Sealed mail: small messages to the other members, each one Noise X message to the
// recipient's static key, kept by the service until acknowledged and then in the inbox folder,
// newest of each topic and sender.
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/noise.h"
#include "base/text.h"
#include "core/client.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "remote/remote.h"

namespace vxm {
namespace {

// Noise mixes the prologue into the handshake hash, so both ends must use the same bytes. If this
// text changes, mail sealed under the old one no longer opens.
constexpr std::string_view kMailPrologue = "vxm-rc-v1/mail";
// Mail stamped this far ahead of the reader's clock would hide every later message of its key.
constexpr int64_t kFutureSlackMs = 10 * 60 * 1000;

int64_t nowMs(client& c) {
  auto t = c.now ? c.now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::vector<std::string> inboxFiles(const std::string& folder) {
  std::vector<plat::DirEntry> entries;
  std::vector<std::string> out;
  // A folder that cannot be listed, as before the first mail, counts as empty.
  if (plat::listDir(folder, entries)) return out;
  for (const auto& e : entries)
    if (e.type == plat::FileType::regular && base::hasSuffix(e.name, ".sealed")) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// The zero byte keeps the two parts apart: topic "ab" with sender "c" and topic "a" with sender
// "bc" would otherwise share a key. The same key is used in the saved marks file, so its form must
// stay stable.
std::string markKey(const std::string& topic, const std::string& from) { return topic + std::string(1, '\0') + from; }

}  // namespace

nlohmann::ordered_json mailJSON(const rcMail& m) {
  return {{"topic", m.topic},
          {"from", m.from},
          {"from_name", m.from_name},
          {"ver", m.ver},
          {"data", base::encodeBase64(m.data)}};
}

// The recipient's id travels inside the sealed text, where readInbox compares it with its own id.
// Pattern X also carries the sender's static key, which is how the reader learns who wrote.
base::Result<std::string> sealTo(const base::keyPair& sender, std::string_view recipientNoise, const std::string& to,
                                 const std::string& topic, int64_t ver, std::string_view data) {
  nlohmann::ordered_json p{{"to", to}, {"topic", topic}, {"ver", ver}, {"data", base::encodeBase64(data)}};
  std::string plain = base::jsonEncode(p);
  // The limit is on the JSON text, in which the data is already base64 and a third longer: 3000
  // bytes of data take up 4000 characters before the other fields are counted.
  if (plain.size() > kSealedMax)
    return std::unexpected(base::errorf("a sealed message holds at most {} bytes", kSealedMax));
  auto h = base::noiseHandshake::start(
      {base::noisePattern::X, true, std::string(kMailPrologue), sender.secret, std::string(recipientNoise), ""});
  if (!h) return std::unexpected(h.error());
  return h->write(plain);
}

// Returns the message with the sender's static key taken from the handshake. Success shows that
// the writer holds that key, not that it is a member; the caller has to look the key up in the
// group.
base::Result<std::pair<sealedPlain, std::string>> openSealed(const base::keyPair& own, std::string_view blob) {
  auto h = base::noiseHandshake::start({base::noisePattern::X, false, std::string(kMailPrologue), own.secret, "", ""});
  if (!h) return std::unexpected(h.error());
  auto plain = h->read(blob);
  if (!plain) return std::unexpected(base::newError("remote: a sealed message failed authentication"));
  auto v = base::jsonParse(*plain);
  if (!v) return std::unexpected(v.error());
  sealedPlain p;
  if (!v->is_object()) return std::unexpected(base::newError("remote: a sealed message is not a JSON object"));
  auto text = [&](const char* k) {
    return v->contains(k) && (*v)[k].is_string() ? (*v)[k].get<std::string>() : std::string();
  };
  p.to = text("to");
  p.topic = text("topic");
  if (v->contains("ver") && !(*v)["ver"].is_null()) {
    if (!(*v)["ver"].is_number_integer()) return std::unexpected(base::newError("remote: \"ver\" is not a number"));
    p.ver = (*v)["ver"].get<int64_t>();
  }
  std::string data = text("data");
  auto d = base::decodeBase64(data);
  // Empty data is a valid message; only text that is present and does not decode is refused.
  if (!data.empty() && !d) return std::unexpected(base::newError("remote: \"data\" is not base64"));
  p.data = d.value_or("");
  return std::make_pair(std::move(p), h->remoteStatic());
}

// Seals one message per recipient, all with the same version, and returns how many were posted.
// The first failure ends the run, and those posted before it stay sent.
base::Result<int> rcLocal::sealAll(const base::Context& ctx, const std::string& to, const std::string& topic,
                                   std::string_view data) {
  if (auto err = loadKeys()) return std::unexpected(err);
  std::string me = keys->id();
  group g = grp();
  // The pointers lead into g, this method's own copy of the group, so a change to the shared group
  // during the posts does not affect them.
  std::vector<const groupDevice*> rcpt;
  std::string slug = deviceSlug(to);
  for (const auto& [id, d] : g.Devices) {
    if (d.Revoked || id == me) continue;
    // A target is "all", an exact id or a name compared by slug, and devices whose names share a
    // slug all receive the message. The test for an empty slug keeps a target without usable
    // characters from matching every device whose name has none either.
    if (to == "all" || id == to || (!slug.empty() && deviceSlug(d.Name) == slug)) rcpt.push_back(&d);
  }
  if (rcpt.empty()) {
    // Having nobody else in the group is a plain zero for "all", while a named target that matches
    // nothing is an error.
    if (to == "all") return 0;
    return std::unexpected(base::errorf("no device called {}", base::quote(to)));
  }
  int64_t ver = nowMs(c);
  auto own = keys->noiseKey();
  int sent = 0;
  for (const groupDevice* d : rcpt) {
    auto blob = sealTo(own, d->Noise, d->ID, topic, ver, data);
    if (!blob) return std::unexpected(blob.error());
    nlohmann::json body = nlohmann::ordered_json{{"blob", base::encodeBase64(*blob)}, {"to", d->ID}};
    if (auto err = api(ctx, "POST", "/mail", &body, nullptr)) return std::unexpected(err);
    sent++;
  }
  return sent;
}

// Stores each message on disk first and acknowledges it afterwards, since the service keeps mail
// until then. Nothing is opened or judged here; that is left to readInbox.
base::Error rcLocal::fetchInbox(const base::Context& ctx) {
  if (auto err = loadKeys()) return err;
  std::string me = keys->id();
  nlohmann::json reply;
  if (auto err = api(ctx, "GET", "/mail?device=" + base::queryEscape(me), nullptr, &reply)) return err;
  if (!reply.is_object() || !reply.contains("items") || !reply["items"].is_array() || reply["items"].empty()) return {};
  std::vector<int64_t> ids;
  {
    std::lock_guard lk(inboxMu_);
    std::string folder = dir + "/inbox";
    if (plat::SysError e = plat::makeFolders(folder, 0700)) return base::errorf("create {}: {}", folder, e.text());
    for (const auto& it : reply["items"]) {
      // An item that is not an id and a blob is taken off the service unread.
      if (!it.is_object() || !it.contains("id") || !it["id"].is_number_integer()) continue;
      int64_t id = it["id"].get<int64_t>();
      std::optional<std::string> blob;
      if (it.contains("blob") && it["blob"].is_string()) blob = base::decodeBase64(it["blob"].get<std::string>());
      if (blob) {
        auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        std::string name = folder + "/" + std::to_string(ns) + "-" + std::to_string(id) + ".sealed";
        // A failed write returns before the acknowledgement, so the whole batch stays with the
        // service. Messages already stored then arrive a second time under another file name, and
        // readInbox reduces equal versions to one.
        if (auto err = writeAtomic(name, base::encodeHex(*blob), 0600)) return err;
      }
      ids.push_back(id);
    }
  }
  if (ids.empty()) return {};
  nlohmann::json ack = nlohmann::ordered_json{{"device", me}, {"ids", ids}};
  return api(ctx, "POST", "/mail/ack", &ack, nullptr);
}

// Returns the newest message of each sender and topic without removing it, so reading again gives
// it again until inboxTake or inboxHold clears it. The keys are loaded before the group is copied,
// because loading them can reject the pinned log.
base::Result<std::vector<rcMail>> rcLocal::readInbox(const std::string& topic) {
  if (auto err = loadKeys()) return std::unexpected(err);
  std::lock_guard lk(inboxMu_);
  std::vector<rcMail> answer;
  group g = grp();
  // With no group to check senders against, nothing is judged and nothing deleted.
  if (g.Devices.empty() || !bad().empty()) return answer;
  std::string folder = dir + "/inbox";
  std::map<std::string, int64_t> marks;
  if (auto text = base::readFile(dir + "/inbox-marks.json", 16 << 20))
    if (auto v = base::jsonParse(*text); v && v->is_object())
      for (const auto& [k, x] : v->items())
        if (x.is_number_integer()) marks[k] = x.get<int64_t>();
  std::map<std::string, const groupDevice*> byNoise;
  // Revoked devices are left out, so mail from one finds no sender below and is deleted.
  for (const auto& [id, d] : g.Devices)
    if (!d.Revoked) byNoise[d.Noise] = &d;
  std::string me = keys->id();
  auto own = keys->noiseKey();
  int64_t limit = nowMs(c) + kFutureSlackMs;
  std::map<std::string, rcMail> newest;
  for (const auto& name : inboxFiles(folder)) {
    std::string path = folder + "/" + name;
    auto text = base::readRegularFile(path, 1 << 20);
    // A file that cannot be read is left for a later try. One that was read but does not decode or
    // open is deleted.
    if (!text) continue;
    auto drop = [&] { (void)plat::removeFile(path); };
    auto blob = base::decodeHex(base::trimSpace(*text));
    if (!blob) {
      drop();
      continue;
    }
    auto opened = openSealed(own, *blob);
    if (!opened) {
      drop();
      continue;
    }
    auto& [p, senderKey] = *opened;
    auto sender = byNoise.find(senderKey);
    if (sender == byNoise.end() || p.to != me || p.ver > limit) {
      drop();
      continue;
    }
    std::string key = markKey(p.topic, sender->second->ID);
    // Only strictly older versions are dropped. After versions 5 and 7 the first read returns 7
    // and sets the mark to 7; the next read deletes 5 and returns 7 again, as it equals the mark.
    if (auto m = marks.find(key); m != marks.end() && p.ver < m->second) {
      drop();
      continue;
    }
    auto have = newest.find(key);
    // On equal versions the file that sorts first stays.
    if (have == newest.end() || p.ver > have->second.ver)
      newest[key] = rcMail{p.topic, sender->second->ID, sender->second->Name, p.ver, p.data};
  }
  for (auto& [key, m] : newest) {
    // Marks move for every topic found, not just the one asked for, and never go down. They
    // outlive the files, so an older message that arrives after the newest was taken is still
    // refused.
    if (auto it = marks.find(key); it == marks.end() || m.ver > it->second) marks[key] = m.ver;
    if (topic.empty() || topic == m.topic) answer.push_back(m);
  }
  nlohmann::json mj = nlohmann::json::object();
  for (const auto& [k, v] : marks) mj[k] = v;
  // The marks are saved before anything is handed out. If that fails the caller gets an error and
  // no mail, and the kept messages are still in the folder for the next read.
  if (writeAtomic(dir + "/inbox-marks.json", base::jsonEncode(mj), 0600))
    return std::unexpected(base::newError("could not save the inbox marks"));
  // Oldest first, so a caller that applies the messages in turn ends with the newest. Ties keep
  // the map's order, by topic and then sender.
  std::stable_sort(answer.begin(), answer.end(), [](const rcMail& a, const rcMail& b) { return a.ver < b.ver; });
  return answer;
}

base::Error rcLocal::inboxTake(const std::string& topic) {
  if (loadKeys()) return {};
  std::lock_guard lk(inboxMu_);
  group g = grp();
  // As in readInbox, nothing is deleted while there is no usable group.
  if (g.Devices.empty() || !bad().empty()) return {};
  std::string folder = dir + "/inbox";
  auto own = keys->noiseKey();
  for (const auto& name : inboxFiles(folder)) {
    std::string path = folder + "/" + name;
    auto text = base::readRegularFile(path, 1 << 20);
    if (!text) continue;
    auto blob = base::decodeHex(base::trimSpace(*text));
    base::Result<std::pair<sealedPlain, std::string>> opened = std::unexpected(base::Error());
    if (blob) opened = openSealed(own, *blob);
    // Files that do not decode or open go too, whatever the topic, and an empty topic clears every
    // file that can be read.
    if (!opened || topic.empty() || opened->first.topic == topic) (void)plat::removeFile(path);
  }
  return {};
}

// Moves a message out of the inbox into "inbox-held", which readInbox does not look at, so it is
// kept but no longer returned. It is picked by topic, version and sender; no match is not an
// error.
base::Error rcLocal::inboxHold(const std::string& topic, const std::string& from, int64_t ver) {
  if (auto err = loadKeys()) return err;
  std::lock_guard lk(inboxMu_);
  group g = grp();
  auto sender = g.Devices.find(from);
  if (sender == g.Devices.end()) return {};
  std::string folder = dir + "/inbox", held = dir + "/inbox-held";
  if (plat::SysError e = plat::makeFolders(held, 0700)) return base::errorf("create {}: {}", held, e.text());
  auto own = keys->noiseKey();
  for (const auto& name : inboxFiles(folder)) {
    std::string path = folder + "/" + name;
    auto text = base::readRegularFile(path, 1 << 20);
    if (!text) continue;
    auto blob = base::decodeHex(base::trimSpace(*text));
    if (!blob) continue;
    auto opened = openSealed(own, *blob);
    // The sender is compared by connection key because the sealed text holds no sender id. The
    // loop runs on after a match, so a second stored copy of the same message is moved as well.
    if (!opened || opened->first.topic != topic || opened->first.ver != ver || opened->second != sender->second.Noise)
      continue;
    if (plat::SysError e = plat::renamePath(path, held + "/" + name))
      return base::errorf("hold {}: {}", name, e.text());
  }
  return {};
}

}  // namespace vxm
