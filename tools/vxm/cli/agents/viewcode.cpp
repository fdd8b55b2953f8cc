// The view code and the sealed phone view. The code is the one secret that opens every
// computer's view, so it is kept sealed like a saved key and leaves this computer only in mail
// sealed to the person's own devices; the service keeps blobs it cannot open.
#include "agents/viewcode.h"

#include <chrono>
#include <map>

#include "agents/accounts.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/deskstate.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "core/settings.h"

namespace vxm {

namespace {

const char* const kCodeFile = "zezaze-view-code";
const char* const kViewPath = "/vxm/v1/zezaze/view";
constexpr size_t kTopLevelMax = 40;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A whole decimal number in a small state file; 0 when missing or unreadable.
int64_t readNumber(std::string_view name) {
  auto text = base::readFile(viewStatePath(name), 64);
  if (!text) return 0;
  std::string_view t = base::trimSpace(*text);
  if (t.empty() || t.size() > 19 || !base::allDigits(t)) return 0;
  return std::stoll(std::string(t));
}

base::Error writeNumber(std::string_view name, int64_t v) {
  if (base::Error err = base::makeDirs(deskStateDir(runSettings()), 0700)) return err;
  return base::writeFileAtomic(viewStatePath(name), std::to_string(v), 0600);
}

base::Error storeCode(const std::string& code) { return fileKeys::set(kCodeFile, code); }

}  // namespace

std::string viewStatePath(std::string_view name) { return deskStateDir(runSettings()) + "/" + std::string(name); }

std::string viewCodeNew() {
  std::string raw = base::randomBytes(20);
  std::string code = base::encodeBase32(raw, false);
  base::wipe(raw);
  return code;
}

std::pair<std::string, int64_t> viewCodeGet() {
  auto code = fileKeys::get(kCodeFile);
  if (!code || code->empty()) return {"", 0};
  return {*code, readNumber("view-at")};
}

int64_t viewGen() { return readNumber("view-gen"); }

base::Result<std::string> viewCodeEnsure() {
  auto [code, at] = viewCodeGet();
  (void)at;
  if (!code.empty()) return code;
  code = viewCodeNew();
  if (base::Error err = storeCode(code)) return std::unexpected(err);
  if (base::Error err = writeNumber("view-at", nowMs())) return std::unexpected(err);
  return code;
}

base::Result<std::string> viewCodeRotate() {
  std::string code = viewCodeNew();
  if (base::Error err = storeCode(code)) return std::unexpected(err);
  if (base::Error err = writeNumber("view-at", nowMs())) return std::unexpected(err);
  if (base::Error err = writeNumber("view-gen", viewGen() + 1)) return std::unexpected(err);
  return code;
}

bool viewCodeWellFormed(std::string_view code) {
  if (code.size() != 32) return false;
  for (char ch : code)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '2' && ch <= '7'))) return false;
  return true;
}

void viewCodeOffer(const std::string& code, int64_t at, int64_t gen) {
  // Another computer's code is taken only in the form this program makes: a short or garbled one
  // would open views to anyone who guesses it.
  if (!viewCodeWellFormed(code) || gen < 0 || at < 0) return;
  auto [ours, ourAt] = viewCodeGet();
  int64_t ourGen = viewGen();
  if (code == ours || gen < ourGen) return;
  bool adopt = gen > ourGen || ours.empty() || at < ourAt || (at == ourAt && code < ours);
  if (!adopt || storeCode(code)) return;
  (void)writeNumber("view-at", at);
  (void)writeNumber("view-gen", gen);
}

std::string viewCodeShown(std::string_view code) {
  if (code.size() <= 4) return std::string(code);
  std::string out;
  for (size_t i = 0; i < code.size(); i += 4) {
    if (i) out += '-';
    out += code.substr(i, 4);
  }
  return out;
}

std::string viewKey(std::string_view code) {
  std::string in(kViewLabel);
  for (char ch : code)
    if (ch != ' ' && ch != '-') in += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
  std::string key = base::sha256(in);
  base::wipe(in);
  return key;
}

base::Result<std::string> viewSeal(std::string_view code, std::string_view plain) {
  std::string key = viewKey(code);
  std::string nonce = base::randomBytes(base::kGcmNonceSize);
  auto sealed = base::aesGcmSeal(key, nonce, plain, kViewLabel.substr(0, kViewLabel.size() - 1));
  base::wipe(key);
  if (!sealed) return sealed;
  return nonce + *sealed;
}

base::Result<std::string> viewOpen(std::string_view code, std::string_view blob) {
  if (blob.size() < base::kGcmNonceSize) return std::unexpected(base::newError("short"));
  std::string key = viewKey(code);
  auto plain = base::aesGcmOpen(key, blob.substr(0, base::kGcmNonceSize), blob.substr(base::kGcmNonceSize),
                                kViewLabel.substr(0, kViewLabel.size() - 1));
  base::wipe(key);
  return plain;
}

std::string viewPlain(const std::vector<otherSession>& rows, const nlohmann::ordered_json& cards,
                      const std::string& device) {
  std::map<std::string, bool> known;
  for (const auto& r : rows)
    if (!r.ID.empty()) known[r.Provider + ":" + r.ID] = true;
  std::vector<nlohmann::ordered_json> taken;
  std::map<std::string, size_t> place;
  for (const auto& r : rows) {
    if (!r.Parent.empty() && known.count(r.Parent)) continue;
    if (taken.size() >= kTopLevelMax) break;
    nlohmann::ordered_json s{{"provider", r.Provider}, {"title", r.Title}};
    if (!r.State.empty()) s["state"] = r.State;
    s["last"] = r.Last;
    if (!r.ID.empty()) place.emplace(r.Provider + ":" + r.ID, taken.size());
    taken.push_back(std::move(s));
  }
  std::vector<int64_t> subs(taken.size(), 0);
  for (const auto& r : rows)
    if (auto it = place.find(r.Parent); !r.Parent.empty() && it != place.end()) subs[it->second]++;
  nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
  for (size_t i = 0; i < taken.size(); i++) {
    if (subs[i] > 0) taken[i]["subs"] = subs[i];
    sessions.push_back(std::move(taken[i]));
  }
  nlohmann::ordered_json outCards = nlohmann::ordered_json::array();
  if (cards.is_array())
    for (const auto& card : cards) {
      if (!card.is_object()) continue;
      nlohmann::ordered_json c = card;
      for (const char* k : {"account", "config_dir", "also"}) c.erase(k);
      c["device"] = device;
      outCards.push_back(std::move(c));
    }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  nlohmann::ordered_json doc{
      {"v", 1}, {"device", device}, {"generated", secs.count()}, {"sessions", sessions}, {"cards", outCards}};
  return base::jsonEncode(doc);
}

base::Error publishViewBlob(client& c, const base::Context& ctx, const std::string& deviceID,
                            const std::string& deviceName, const std::string& code,
                            const std::vector<otherSession>& rows, const nlohmann::ordered_json& cards) {
  auto blob = viewSeal(code, viewPlain(rows, cards, deviceName));
  if (!blob) return blob.error();
  auto token = accessToken(c, ctx, "");
  if (!token) return token.error();
  nlohmann::json body{{"device", deviceID}, {"blob", base::encodeBase64(*blob)}};
  base::Error err = call(c, ctx, "POST", kViewPath, *token, &body, nullptr);
  if (auto* api = base::as<apiError>(err); api && api->Status == 404) return {};
  return err;
}

base::Result<std::vector<std::string>> viewOpenAll(client& c, const base::Context& ctx, const std::string& code) {
  auto token = accessToken(c, ctx, "");
  if (!token) return std::unexpected(token.error());
  nlohmann::json reply;
  if (base::Error err = call(c, ctx, "GET", kViewPath, *token, nullptr, &reply)) return std::unexpected(err);
  std::vector<std::string> out;
  if (!reply.is_object() || !reply.contains("items") || !reply["items"].is_array()) return out;
  for (const auto& it : reply["items"]) {
    if (!it.is_object() || !it.contains("blob") || !it["blob"].is_string()) continue;
    auto blob = base::decodeBase64(it["blob"].get<std::string>());
    if (!blob) continue;
    auto plain = viewOpen(code, *blob);
    if (!plain) continue;
    // Only an object is a view; anything else that happens to open is not shown as one.
    auto doc = base::jsonParse(*plain);
    if (doc && doc->is_object()) out.push_back(std::move(*plain));
  }
  return out;
}

base::Error viewOpenCmd(client& c, const base::Context& ctx, const std::string& code) {
  auto docs = viewOpenAll(c, ctx, code);
  if (!docs) return docs.error();
  if (docs->empty()) return base::newError("that code opens nothing here");
  nlohmann::ordered_json views = nlohmann::ordered_json::array();
  for (const auto& d : *docs) views.push_back(*base::jsonParseOrdered(d));
  // The documents keep their own order; encoding escapes "<", ">" and "&" in their strings.
  return c.stdout_->write(base::jsonEncode(nlohmann::ordered_json{{"views", views}}) + "\n");
}

}  // namespace vxm
