#include "core/exitcode.h"

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "core/client.h"

namespace vxm {

const std::vector<exitCodeRow>& exitCodeTable() {
  static const std::vector<exitCodeRow> rows = {
      {0, "ok", "success"},
      {1, "failed", "the operation failed (a turn error, the session stopped, the server refused)"},
      {2, "usage", "an unknown command or option, or a bad value; nothing was sent"},
      {3, "not_signed_in", "not signed in, the login ended, or a token was refused (vxm login)"},
      {4, "max_turns", "--max-turns reached; the turn was cancelled"},
      {5, "timeout", "--timeout reached; the box ended the turn at its cap"},
      {6, "quota", "credits, a quota or a rate limit ran out"},
      {7, "needs_approval", "a request on this computer that no rule decided (--on-ask fail)"},
      {8, "unreachable", "Vexmoor or the box could not be reached; retrying may work"},
      {9, "not_found", "no such chat, device, issue or project"},
      {10, "conflict", "a stale version, or a lock another client holds"},
      {130, "interrupted", "SIGINT (SIGTERM gives 143, SIGHUP 129); the turn was cancelled on the box"},
  };
  return rows;
}

std::string slugFor(int code) {
  for (const auto& r : exitCodeTable())
    if (r.code == code) return r.slug;
  return "failed";
}

std::string apiError::text() const {
  if (!Message.empty()) return Message;
  if (!Code.empty()) return Code;
  return fmt::format("server returned {}", Status);
}

base::Error coded(int code, base::Error err, bool retryable) {
  return base::makeError<codedError>(code, slugFor(code), retryable, std::move(err));
}

std::pair<int, std::string> exitCodeOf(const base::Error& err) {
  if (!err) return {0, "ok"};
  if (auto* c = base::as<codedError>(err)) return {c->code, c->slug};
  if (auto* x = base::as<exitError>(err)) return {x->code, "remote_exit"};
  if (auto* a = base::as<apiError>(err)) {
    switch (a->Status) {
      case 401: return {3, "not_signed_in"};
      case 402:
      case 429: return {6, "quota"};
      case 404: return {9, "not_found"};
      case 409: return {10, "conflict"};
      case 502:
      case 503:
      case 504: return {8, "unreachable"};
      default: break;
    }
  }
  if (base::is(err, base::errCanceled)) return {130, "interrupted"};
  return {1, "failed"};
}

nlohmann::json jsonErrorObj(const base::Error& err) {
  auto [code, slug] = exitCodeOf(err);
  return nlohmann::json{
      {"v", 1},
      {"error", {{"code", slug}, {"exit_code", code}, {"message", err.text()}, {"retryable", code == 8}}},
  };
}

void writeJSONError(base::Writer& w, const base::Error& err) {
  (void)w.write(base::jsonEncode(jsonErrorObj(err)) + "\n");
}

base::Error jsonOr(client& c, bool on, const base::Error& err) {
  if (!on || !err) return err;
  writeJSONError(*c.stdout_, err);
  if (base::as<jsonSaid>(err)) return err;
  return base::makeError<jsonSaid>(err);
}

base::Error printJSON(base::Writer& w, const nlohmann::json& v) { return w.write(base::jsonEncode(v, true) + "\n"); }
base::Error printJSON(base::Writer& w, const nlohmann::ordered_json& v) {
  return w.write(base::jsonEncode(v, true) + "\n");
}
base::Error writeJSON(base::Writer& w, const nlohmann::json& v) { return w.write(base::jsonEncode(v) + "\n"); }
base::Error writeJSON(base::Writer& w, const nlohmann::ordered_json& v) { return w.write(base::jsonEncode(v) + "\n"); }

std::string exitCodesText() {
  std::string out = "vxm exit codes (the same for every command):\n";
  for (const auto& r : exitCodeTable()) out += fmt::format("  {:>3}  {:<15} {}\n", r.code, r.slug, r.text);
  out += "vxm remote run and vxm ssh pass the remote program's own code through.\n";
  out +=
      "With --json (or --output-format json) the error is on stdout too: "
      "{\"v\":1,\"error\":{\"code\":\"SLUG\",\"message\":\"...\",\"retryable\":B}}.\n";
  return out;
}

}  // namespace vxm
