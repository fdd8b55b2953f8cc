// Remote control's store: each account's signed device-group log and the sealed mail waiting
// for each device. The service checks only that a posted entry extends its copy (sequence,
// previous head, signature by the entry's signer); it cannot read mail and keeps bodies exactly
// as sent.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "remote_state.h"
#include "routes.h"

namespace devservice {

Remote& remoteOf(State& st) {
  static std::mutex mu;
  static std::map<State*, std::unique_ptr<Remote>> all;
  std::lock_guard lk(mu);
  auto& p = all[&st];
  if (!p) p = std::make_unique<Remote>();
  return *p;
}

namespace {

constexpr size_t kViewMax = (1 << 20) * 4 / 3 + 4;

Response unauthorized() { return errorReply(401, "unauthorized", "sign in first (vxm login)"); }

// The checks a posted record must pass to extend the log: a whole record, its body's "seq" the
// log's length, its "prev" the log's head, and a valid signature by its "by".
std::string extendsLog(const std::vector<nlohmann::json>& log, const nlohmann::json& rec, int& status) {
  status = 400;
  if (!rec.is_object() || !rec.contains("body") || !rec["body"].is_string() || !rec.contains("sig") ||
      !rec["sig"].is_string())
    return "a log record is {\"body\",\"sig\"}";
  auto body = base::decodeBase64(rec["body"].get<std::string>());
  auto sig = base::decodeBase64(rec["sig"].get<std::string>());
  if (!body || !sig) return "the record is not base64";
  auto e = base::jsonParse(*body);
  if (!e || !e->is_object()) return "the record's body is not a JSON object";
  status = 409;
  std::string head;
  if (!log.empty()) head = base::sha256Hex(*base::decodeBase64(log.back()["body"].get<std::string>()));
  auto seq = e->value("seq", nlohmann::json());
  auto prev = e->value("prev", nlohmann::json());
  if (!seq.is_number_integer() || seq.get<int64_t>() != static_cast<int64_t>(log.size())) return "the log has moved on";
  if (!prev.is_string() || prev.get<std::string>() != head) return "the log has moved on";
  std::string by = e->value("by", std::string());
  auto key = by.find('=') == std::string::npos ? base::decodeBase64URL(by) : std::nullopt;
  if (!key || key->size() != 32 || !base::ed25519Verify(*key, *body, *sig)) return "the record's signature is bad";
  return {};
}

nlohmann::json itemsJSON(const std::vector<mailItem>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : items) out.push_back(nlohmann::json{{"blob", m.blob}, {"id", m.id}});
  return out;
}

// A posted view: an object with a string "device" and a string "blob"; none for anything else.
std::optional<nlohmann::json> viewBody(const std::string& body) {
  auto b = base::jsonParse(body);
  if (!b || !b->is_object() || !b->contains("device") || !(*b)["device"].is_string() || !b->contains("blob") ||
      !(*b)["blob"].is_string())
    return std::nullopt;
  return *b;
}

Response keepView(State& st, const std::string& email, const nlohmann::json& b) {
  auto& rm = remoteOf(st);
  std::lock_guard lk(rm.mu);
  rm.accounts[email].views[b["device"].get<std::string>()] = b["blob"].get<std::string>();
  return jsonReply(200, nlohmann::json::object());
}

}  // namespace

void addRemoteRoutes(Router& router, State& st) {
  // Every client route answers a switched-on failure first, as the other routes do.
  struct failFirst {
    Router& r;
    void add(const char* method, const char* path, Handler h) {
      r.add(method, path, [h = std::move(h)](Request& req) {
        if (auto f = injectedFailure(req)) return *f;
        return h(req);
      });
    }
  } r{router};
  r.add("GET", "/vxm/v1/remote/log", [&st](Request& req) {
    std::string email = bearerEmail(st, req);
    if (email.empty()) return unauthorized();
    auto& rm = remoteOf(st);
    std::lock_guard lk(rm.mu);
    nlohmann::ordered_json out{{"entries", rm.accounts[email].log}, {"online", onlineOf(rm, email)}};
    return jsonReply(200, out);
  });
  r.add("POST", "/vxm/v1/remote/log", [&st](Request& req) {
    std::string email = bearerEmail(st, req);
    if (email.empty()) return unauthorized();
    auto rec = base::jsonParse(req.body);
    if (!rec) return errorReply(400, "bad_request", "the body is not JSON");
    auto& rm = remoteOf(st);
    std::lock_guard lk(rm.mu);
    auto& log = rm.accounts[email].log;
    int status = 0;
    if (std::string why = extendsLog(log, *rec, status); !why.empty())
      return errorReply(status, status == 409 ? "conflict" : "bad_request", why);
    log.push_back(nlohmann::json{{"body", (*rec)["body"]}, {"sig", (*rec)["sig"]}});
    tellAccount(rm, email, nlohmann::json{{"t", "log"}});
    if (auto body = base::decodeBase64((*rec)["body"].get<std::string>()))
      noteLogEntry(rm, email, base::jsonParse(*body).value_or(nlohmann::json()));
    return jsonReply(200, nlohmann::json::object());
  });
  r.add("POST", "/vxm/v1/remote/reset", [&st](Request& req) {
    std::string email = bearerEmail(st, req);
    if (email.empty()) return unauthorized();
    auto& rm = remoteOf(st);
    std::lock_guard lk(rm.mu);
    rm.accounts[email].log.clear();
    rm.accounts[email].mail.clear();
    rm.accounts[email].views.clear();
    rm.accounts[email].joins = nullptr;
    forgetJoins(rm.accounts[email]);
    return jsonReply(200, nlohmann::json::object());
  });
  r.add("POST", "/vxm/v1/remote/mail", [&st](Request& req) {
    std::string email = bearerEmail(st, req);
    if (email.empty()) return unauthorized();
    auto b = base::jsonParse(req.body);
    if (!b || !b->is_object() || !b->contains("blob") || !(*b)["blob"].is_string() || !b->contains("to") ||
        !(*b)["to"].is_string() || (*b)["to"].get<std::string>().empty() ||
        !base::decodeBase64((*b)["blob"].get<std::string>()))
      return errorReply(400, "bad_request", "mail is {\"blob\",\"to\"}");
    auto& rm = remoteOf(st);
    std::lock_guard lk(rm.mu);
    auto& a = rm.accounts[email];
    std::string to = (*b)["to"];
    a.mail[to].push_back({++a.nextId[to], (*b)["blob"].get<std::string>()});
    tellAccount(rm, email, nlohmann::json{{"t", "mail"}}, to);
    return jsonReply(200, nlohmann::json::object());
  });
  r.add("GET", "/vxm/v1/remote/mail", [&st](Request& req) {
    std::string email = bearerEmail(st, req);
    if (email.empty()) return unauthorized();
    auto dev = req.queryParam("device");
    if (!dev || dev->empty()) return errorReply(400, "bad_request", "which device? (?device=ID)");
    auto& rm = remoteOf(st);
    std::lock_guard lk(rm.mu);
    return jsonReply(200, nlohmann::ordered_json{{"items", itemsJSON(rm.accounts[email].mail[*dev])}});
  });
  r.add("POST", "/vxm/v1/remote/mail/ack", [&st](Request& req) {
    std::string email = bearerEmail(st, req);
    if (email.empty()) return unauthorized();
    auto b = base::jsonParse(req.body);
    if (!b || !b->is_object() || !b->contains("device") || !(*b)["device"].is_string() || !b->contains("ids") ||
        !(*b)["ids"].is_array())
      return errorReply(400, "bad_request", "an acknowledgement is {\"device\",\"ids\"}");
    std::set<int64_t> ids;
    for (const auto& i : (*b)["ids"])
      if (i.is_number_integer()) ids.insert(i.get<int64_t>());
    auto& rm = remoteOf(st);
    std::lock_guard lk(rm.mu);
    auto& box = rm.accounts[email].mail[(*b)["device"].get<std::string>()];
    std::erase_if(box, [&](const mailItem& m) { return ids.count(m.id) > 0; });
    return jsonReply(200, nlohmann::json::object());
  });

  // The sealed phone views: the latest blob of each device of the account, unread, as it came.
  r.add("POST", "/vxm/v1/zezaze/view", [&st](Request& req) {
    std::string email = bearerEmail(st, req);
    if (email.empty()) return unauthorized();
    auto b = viewBody(req.body);
    if (!b || (*b)["device"].get<std::string>().empty() || !base::decodeBase64((*b)["blob"].get<std::string>()))
      return errorReply(400, "bad_request", "a view is {\"device\",\"blob\"}");
    if ((*b)["blob"].get<std::string>().size() > kViewMax)
      return errorReply(413, "too_large", "a view holds at most 1 MiB");
    return keepView(st, email, *b);
  });
  r.add("GET", "/vxm/v1/zezaze/view", [&st](Request& req) {
    std::string email = bearerEmail(st, req);
    if (email.empty()) return unauthorized();
    auto& rm = remoteOf(st);
    std::lock_guard lk(rm.mu);
    nlohmann::json items = nlohmann::json::array();
    for (const auto& [dev, blob] : rm.accounts[email].views) items.push_back(nlohmann::json{{"blob", blob}});
    return jsonReply(200, nlohmann::json{{"items", items}});
  });
  // A test's way to lay a view beside the published ones (a foreign or garbled blob).
  router.add("POST", "/_dev/zezaze/view", [&st](Request& req) {
    auto b = viewBody(req.body);
    if (!b) return errorReply(400, "bad_request", "a view is {\"device\",\"blob\",\"email\"?}");
    return keepView(st, b->value("email", std::string("dev@vexmoor.test")), *b);
  });

  r.add("GET", "/vxm/v1/remote/join", [&st](Request& req) {
    std::string email = bearerEmail(st, req);
    if (email.empty()) return unauthorized();
    auto& rm = remoteOf(st);
    std::lock_guard lk(rm.mu);
    return jsonReply(200, joinList(rm, email));
  });

  router.add("POST", "/_dev/remote/joins", [&st](Request& req) {
    auto b = base::jsonParse(req.body);
    if (!b || !b->is_object())
      return errorReply(400, "bad_request", "a join list {\"pending\",\"added\",\"auto_own\"}");
    std::string email = b->value("email", std::string("dev@vexmoor.test"));
    b->erase("email");
    auto& rm = remoteOf(st);
    std::lock_guard lk(rm.mu);
    rm.accounts[email].joins = *b;
    return jsonReply(200, nlohmann::json::object());
  });
  router.add("POST", "/_dev/remote/log", [&st](Request& req) {
    auto b = base::jsonParse(req.body);
    if (!b || !b->is_object() || !b->contains("entries") || !(*b)["entries"].is_array())
      return errorReply(400, "bad_request", "{\"email\"?, \"entries\"}");
    std::string email = b->value("email", std::string("dev@vexmoor.test"));
    auto& rm = remoteOf(st);
    std::lock_guard lk(rm.mu);
    auto& log = rm.accounts[email].log;
    log.clear();
    for (const auto& e : (*b)["entries"]) log.push_back(e);
    tellAccount(rm, email, nlohmann::json{{"t", "log"}});
    return jsonReply(200, nlohmann::json{{"entries", log.size()}});
  });
  router.add("GET", "/_dev/remote", [&st](Request&) {
    auto& rm = remoteOf(st);
    std::lock_guard lk(rm.mu);
    nlohmann::json logs = nlohmann::json::object(), mail = nlohmann::json::object();
    for (const auto& [email, a] : rm.accounts) {
      logs[email] = a.log;
      nlohmann::json boxes = nlohmann::json::object();
      for (const auto& [dev, items] : a.mail) boxes[dev] = itemsJSON(items);
      mail[email] = boxes;
    }
    return jsonReply(200, nlohmann::json{{"logs", logs}, {"mail", mail}});
  });
  addJoinRoutes(router, st);
  addRelayRoutes(router, st);
  addReportRoutes(router, st);
  addShareRoutes(router, st);
}

}  // namespace devservice
