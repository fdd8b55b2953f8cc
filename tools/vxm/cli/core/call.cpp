#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "core/version.h"

namespace vxm {

namespace {

constexpr size_t kReplyLimit = 1 << 20;

base::Error send(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                 const std::string& token, const nlohmann::json* body, base::HttpReply& reply,
                 size_t limit = kReplyLimit) {
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = c.server + path;
  if (body) {
    req.body = base::jsonEncode(*body);
    req.hasBody = true;
  }
  // A token with a space or a line break would smuggle other headers into the request.
  if (!token.empty() && !tokenUsable(token))
    return base::newError("the bearer token holds spaces or control characters; it was not sent");
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("User-Agent", userAgent());
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  auto timeout = c.http ? std::chrono::duration_cast<std::chrono::milliseconds>(c.http->timeout)
                        : std::chrono::milliseconds(30000);
  auto r = base::httpDo(ctx, req, timeout, limit);
  if (!r) return r.error();
  reply = std::move(*r);
  return {};
}

base::Error apiErrorOf(const base::HttpReply& reply) {
  auto e = std::make_shared<apiError>();
  e->Status = reply.status;
  if (auto v = base::jsonParse(reply.body); v && v->is_object()) {
    auto text = [&](const char* k, std::string& out) {
      if (auto it = v->find(k); it != v->end() && it->is_string()) out = it->get<std::string>();
    };
    text("error", e->Code);
    text("message", e->Message);
    text("ended", e->Ended);
    if (auto it = v->find("ended"); it != v->end() && it->is_boolean() && it->get<bool>()) e->Ended = "true";
    if (auto it = v->find("interval"); it != v->end() && it->is_number_integer()) e->Interval = it->get<int>();
  }
  return base::Error(std::move(e));
}

}  // namespace

std::string userAgent() { return fmt::format("vxm/{} ({}/{})", buildID, base::httpOSName(), base::httpArchName()); }

bool tokenUsable(std::string_view token) {
  for (unsigned char ch : token)
    if (ch <= 0x20 || ch == 0x7f) return false;
  return true;
}

std::string serverForPeople(const client& c) { return base::urlForPeople(c.server); }

base::Error call(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                 const std::string& token, const nlohmann::json* body, nlohmann::json* out) {
  return callLimit(c, ctx, method, path, token, body, out, kReplyLimit);
}

base::Error callLimit(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                      const std::string& token, const nlohmann::json* body, nlohmann::json* out, size_t replyLimit) {
  base::HttpReply reply;
  if (base::Error e = send(c, ctx, method, path, token, body, reply, replyLimit)) return e;
  if (reply.status < 200 || reply.status > 299) return apiErrorOf(reply);
  if (!out) return {};
  if (reply.truncated)
    return replyLimit == kReplyLimit ? base::errorf("the reply of {} is larger than 1 MiB", path)
                                     : base::errorf("the reply of {} is larger than {} MiB", path, replyLimit >> 20);
  auto v = base::jsonParse(reply.body);
  if (!v) return base::errorf("decode the reply of {}: {}", path, v.error());
  *out = std::move(*v);
  return {};
}

base::Error callText(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                     const std::string& token, const nlohmann::json* body, std::string* out) {
  base::HttpReply reply;
  if (base::Error e = send(c, ctx, method, path, token, body, reply)) return e;
  if (reply.status < 200 || reply.status > 299) return apiErrorOf(reply);
  if (!out) return {};
  // A cut reply would be read as a whole one (or fail later with a misleading decode error).
  if (reply.truncated) return base::errorf("the reply of {} is larger than 1 MiB", path);
  *out = std::move(reply.body);
  return {};
}

base::Error askCall(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                    const nlohmann::json* body, nlohmann::json* out) {
  auto tok = accessToken(c, ctx, "");
  if (!tok) return tok.error();
  return call(c, ctx, method, path, *tok, body, out);
}

base::Error socialCLI::call(const base::Context& ctx, std::string_view method, const std::string& path,
                            const nlohmann::json* body, nlohmann::json* out) {
  auto tok = accessToken(c, ctx, "");
  if (!tok) return tok.error();
  base::Error err = vxm::callLimit(c, ctx, method, path, *tok, body, out, replyLimit);
  const apiError* api = base::as<apiError>(err);
  if (api && api->Status == 401) {
    auto again = accessToken(c, ctx, *tok);
    if (!again) return again.error();
    err = vxm::callLimit(c, ctx, method, path, *again, body, out, replyLimit);
    api = base::as<apiError>(err);
  }
  if (api && api->Status == 404 && path.size() >= 3 && path.compare(path.size() - 3, 3, "/me") == 0)
    return base::newError("people and sharing are not turned on for this server yet");
  return err;
}

base::Result<socialPerson> socialCLI::person(const base::Context& ctx, const std::string& query) {
  nlohmann::json people;
  if (base::Error e = call(ctx, "GET", "/api/social/connections", nullptr, &people)) return std::unexpected(e);
  auto lower = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  std::string q = lower(query);
  for (const char* list : {"connections", "blocked"}) {
    auto it = people.find(list);
    if (it == people.end() || !it->is_array()) continue;
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      auto str = [&](const char* k) {
        auto f = p.find(k);
        return f != p.end() && f->is_string() ? f->get<std::string>() : std::string();
      };
      socialPerson sp{str("id"), str("name"), str("email")};
      if (sp.id == query || lower(sp.email) == q || lower(sp.name) == q) return sp;
    }
  }
  return std::unexpected(base::errorf("{} is not one of your connections", base::quote(query)));
}

}  // namespace vxm
