// `vxm usage`: this month's use on the person's account, as the service reports it.
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "svc.h"

namespace vxm {

const std::string_view kUsageHelp = "vxm usage [--json]   this month's use on your account\n";

namespace {

using namespace std::chrono_literals;

struct usageRow {
  const char* key;
  const char* label;
};
constexpr usageRow kRows[] = {
    {"credits", "Credits"}, {"days", ""},           {"model", "Claude"},    {"model_split", ""},
    {"box", "Box time"},    {"storage", "Storage"}, {"chat", "Chat files"}, {"chat_up", ""},
};

}  // namespace

base::Result<std::string> usageText(const json& v) {
  shape s{"the usage"};
  if (!s.object(v)) return std::unexpected(s.err);
  s.str(v, "plan_name");
  std::string out = safe(s.str(v, "card_title")) + "\n" + safe(s.str(v, "card_line")) + "\n\n";
  const json& lines = s.obj(v, "lines");
  std::string model = s.str(lines, "model");
  for (const auto& r : kRows) {
    std::string_view key = r.key;
    if ((key == "model" || key == "model_split") && model.empty()) continue;
    out += fmt::format("{:<12} {}\n", r.label, safe(s.str(lines, r.key)));
  }
  const json& rows = s.list(v, "rows");
  if (!rows.empty()) {
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, safe(s.str(r, "label")).size());
    out += "\nWhat it went on\n";
    for (const auto& r : rows)
      out += fmt::format("{:<{}}  {}\n", safe(s.str(r, "label")), width, safe(s.str(r, "amount")));
  }
  if (std::string url = s.str(v, "page_url"); !url.empty()) out += "\nPlan and payment: " + safe(url) + "\n";
  if (s.err) return std::unexpected(s.err);
  return out;
}

base::Error usageCmd(client& c, const base::Context& parent, const args_t& args) {
  // The person's Ctrl-C still ends it; the limit holds a stuck service to the client's own.
  auto [ctx, cancel] = base::withTimeout(parent, 30s);
  auto tok = accessToken(c, ctx, "");
  if (!tok) return tok.error();
  std::string raw;
  base::Error err = callText(c, ctx, "GET", "/api/usage", *tok, nullptr, &raw);
  if (const apiError* api = base::as<apiError>(err); api && api->Status == 404)
    return put(*c.stdout_, "Usage is not measured on this server.\n");
  if (err && ctx.done() && !parent.done()) return base::errorf("no answer within 30 seconds: {}", err);
  if (err) return err;
  bool asJSON = false;
  for (const auto& a : args) {
    if (a == "--") break;
    asJSON = asJSON || a == "--json";
  }
  // Passed on as it came, once it reads as JSON: anything else is not the service's answer.
  auto v = base::jsonParse(raw);
  if (!v) return base::errorf("decode the usage: {}", v.error());
  if (asJSON) return put(*c.stdout_, raw + "\n");
  auto text = usageText(*v);
  if (!text) return text.error();
  return put(*c.stdout_, *text);
}

}  // namespace vxm
