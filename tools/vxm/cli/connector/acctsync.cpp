// The device-group sync. It runs on the device view of this computer, so it stands above both
// the account list (agents) and remote control (remote); the list leaves this computer only as
// mail sealed to one of the person's own desktop computers, and again only when its bytes or
// the receiving computers change.
#include "connector/acctsync.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "agents/accounts.h"
#include "agents/groupsync.h"
#include "agents/viewcode.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/deskstate.h"
#include "core/exitcode.h"
#include "core/settings.h"
#include "sessions/facts.h"

namespace vxm {

namespace {

const char* const kListTopic = "zezaze.accounts";
const char* const kCodeTopic = "zezaze.view.code";

std::mutex& syncMu() {
  static std::mutex mu;
  return mu;
}

nlohmann::ordered_json offResult() {
  return {{"ok", false}, {"off", true}, {"note", "Turn on remote control to sync this list across your devices"}};
}

nlohmann::ordered_json failed(const std::string& note) { return {{"ok", false}, {"note", note}}; }

// No device group on the service: remote control is not on here after all.
bool notThere(const base::Error& err) {
  if (base::is(err, errRemoteNotEnabled)) return true;
  auto* api = base::as<apiError>(err);
  return api && api->Status == 404;
}

nlohmann::ordered_json stepFailed(const base::Error& err, const std::string& note) {
  return notThere(err) ? offResult() : failed(note);
}

std::string digestOf(const std::string& bytes, const std::vector<std::string>& ids) {
  std::string in = bytes;
  for (const auto& id : ids) in += id;
  std::string d = base::sha256Hex(in);
  base::wipe(in);
  return d;
}

std::string fileText(const std::string& path) {
  auto t = base::readFile(path, 4096);
  return t ? std::string(base::trimSpace(*t)) : std::string();
}

bool phoneOrWeb(const std::string& kind) { return kind == "iphone" || kind == "android" || kind == "web"; }

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::vector<groupDevice> nativeMembers(rcLocal& r) {
  std::vector<groupDevice> out;
  if (r.loadKeys()) return out;
  std::string me = r.keys->id();
  for (const auto& [id, d] : r.grp().Devices)
    if (!d.Revoked && id != me && !phoneOrWeb(d.Kind) && d.Grant.empty()) out.push_back(d);
  std::sort(out.begin(), out.end(), [](const groupDevice& a, const groupDevice& b) { return a.ID < b.ID; });
  return out;
}

base::Error sendViewCode(const base::Context& ctx, rcLocal& r, const std::string& code) {
  if (auto err = r.loadKeys()) return err;
  std::string me = r.keys->id();
  std::vector<std::string> phones;
  for (const auto& [id, d] : r.grp().Devices)
    if (!d.Revoked && id != me && d.Kind == "iphone" && d.Grant.empty()) phones.push_back(id);
  std::sort(phones.begin(), phones.end());
  std::string digest = digestOf(code, phones);
  std::string path = viewStatePath("view-code-sent");
  if (fileText(path) == digest) return {};
  for (const auto& id : phones) {
    auto sent = r.sealAll(ctx, id, kCodeTopic, code);
    if (!sent) return sent.error();
  }
  return base::writeFileAtomic(path, digest, 0600);
}

nlohmann::ordered_json groupSync(client& c, const base::Context& ctx, const std::vector<otherSession>& rows,
                                 const usageDoc& usage) {
  std::lock_guard lk(syncMu());
  auto opened = openLocal(c);
  if (!opened || !(*opened)->st().On) return offResult();
  rcLocal& r = **opened;
  if (r.loadKeys()) return failed("Could not unlock this device's remote control key");
  if (auto got = r.pull(ctx); !got) return stepFailed(got.error(), "Could not read the device group");
  if (auto err = r.fetchInbox(ctx)) return stepFailed(err, "Could not reach the server. The list syncs when it can");
  auto mail = r.readInbox(kListTopic);
  if (!mail) return stepFailed(mail.error(), "Could not read what other devices sent");

  std::vector<groupDevice> members = nativeMembers(r);
  std::vector<std::string> ids;
  for (const auto& m : members) ids.push_back(m.ID);
  std::vector<std::string> held;
  int merged = 0;
  for (rcMail& m : *mail) {
    // Only the person's own desktop computers speak for the list; the rest is dropped unread.
    bool native = std::binary_search(ids.begin(), ids.end(), m.from);
    auto doc = native ? syncDocParse(m.data) : base::Result<syncDoc>(std::unexpected(base::Error()));
    base::wipe(m.data);
    if (!doc) continue;
    auto [n, err] = syncMerge(*doc, nowMs());
    merged += n;
    if (err) {
      // Kept aside rather than left in the way: it would stop every later sync at itself.
      (void)r.inboxHold(kListTopic, m.from, m.ver);
      held.push_back(err.text());
    }
  }
  if (!mail->empty()) (void)r.inboxTake(kListTopic);

  auto code = viewCodeEnsure();
  if (!code) return failed("Could not store the view code");
  if (auto err = sendViewCode(ctx, r, *code))
    return stepFailed(err, "Could not send the code to your phone. It goes out at the next sync");

  syncDoc mine = syncDocBuild();
  std::string bytes = syncDocEncode(mine);
  std::string digest = digestOf(bytes, ids);
  int sent = 0;
  if (fileText(syncSentPath()) != digest) {
    for (const auto& id : ids) {
      auto n = r.sealAll(ctx, id, kListTopic, bytes);
      if (!n) {
        base::wipe(bytes);
        return stepFailed(n.error(), "Could not send the list. It goes out at the next sync");
      }
      sent += *n;
    }
    (void)base::writeFileAtomic(syncSentPath(), digest, 0600);
  }
  base::wipe(bytes);

  std::string note;
  for (const auto& h : held) note += (note.empty() ? "" : "; ") + h;
  std::string me = r.keys->id();
  if (auto err = publishViewBlob(c, ctx, me, r.st().Name, *code, rows, usage.Cards)) {
    if (!note.empty()) note += "; ";
    note += "Phone and web view not published: " + err.text();
  }
  base::wipe(*code);
  auto at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return {{"ok", true},   {"devices", members.size()}, {"merged", merged},
          {"sent", sent}, {"at", at.count()},          {"note", note}};
}

base::Error accountsSyncCmd(client& c, const base::Context& ctx) {
  usageDoc usage = usageCached();
  if (usage.Cards.empty()) usage = usageCards(false);
  std::vector<otherSession> rows = listOtherSessions(40);
  applyParents(rows, loadSessParents(deskStateDir(c)));
  nlohmann::ordered_json result = groupSync(c, ctx, rows, usage);
  if (base::Error err = c.stdout_->write(base::jsonEncode(result) + "\n")) return err;
  if (result.value("ok", false)) return {};
  return base::newError(result.value("note", std::string("the sync failed")));
}

}  // namespace vxm
