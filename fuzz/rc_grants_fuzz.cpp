// A damaged or hostile "grants.json" and a share holder's requests: the records read back as
// they were written, and the scope rule holds for every service, scope and origin (a model is
// always refused, a "sessions" share never gets commands, jobs or ssh, and its new session
// loses its command and folder).
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "connector/grants.h"
#include "fuzz_input.h"

namespace {

void fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in = fuzzin::text(data + 1, size - 1);
  for (const auto& g : vxm::parseGrants(in)) {
    auto again = vxm::rcGrant::parse(base::jsonParse(g.json().dump()).value_or(nlohmann::json()));
    if (!again || again->ID != g.ID || again->Noise != g.Noise || again->Expires != g.Expires) fail("a record changed");
    if (vxm::grantIDValid(g.ID) && vxm::grantHome(g.ID).find("..") != std::string::npos) fail("a home left its folder");
  }
  auto v = base::jsonParse(in);
  if (!v) return 0;
  auto req = vxm::rcRequest::parse(*v);
  if (!req) return 0;
  vxm::groupDevice d;
  d.Grant = "0123456789abcdef01234567";
  d.Scope = data[0] & 1 ? "shell" : "sessions";
  bool own = data[0] & 2;
  auto sessionGrant = [&](const std::string&) -> std::optional<std::string> {
    return own ? std::optional<std::string>(d.Grant) : std::nullopt;
  };
  vxm::rcRequest asked = *req;
  base::Error err = vxm::grantRule(d, asked, sessionGrant);
  if (req->origin == "agent" && !err) fail("a model's request was allowed");
  if (err) return 0;
  const std::string& svc = req->svc;
  if (svc != "ping" && svc != "sessions" && svc != "term" && svc != "job" && svc != "ssh" && svc != "caps")
    fail("a service outside the table was allowed");
  if (d.Scope == "sessions") {
    if (svc == "job" || svc == "ssh" || svc == "caps") fail("a sessions share ran a command");
    if (svc == "term" && req->New && (!asked.argv.empty() || !asked.cmd.empty() || !asked.cwd.empty() || !asked.NoHost))
      fail("a sessions share kept its command or folder");
    if (svc == "term" && !req->New && !own) fail("a sessions share reached a session not its own");
  }
  return 0;
}
