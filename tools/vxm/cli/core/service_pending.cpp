// Stand-ins until the service client lands; they fail plainly, never pretend.
#include "core/client.h"
#include "core/commands.h"
#include "core/service.h"

namespace vxm {

// The reply variable is left as it was, so callers must look at the error before they read it.
base::Error call(client&, const base::Context&, std::string_view, const std::string&, const std::string&,
                 const nlohmann::json*, nlohmann::json*) {
  return notAvailable("the service client");
}
base::Error callText(client&, const base::Context&, std::string_view, const std::string&, const std::string&,
                     const nlohmann::json*, std::string*) {
  return notAvailable("the service client");
}
// A fixed token is given out unless it is the one just refused: with "abc" both fixed and refused,
// the caller gets an error instead of the same token again.
base::Result<std::string> accessToken(client& c, const base::Context&, const std::string& refused) {
  if (!c.fixedToken.empty() && c.fixedToken != refused) return c.fixedToken;
  return std::unexpected(notAvailable("signing in"));
}
base::Error askCall(client&, const base::Context&, std::string_view, const std::string&, const nlohmann::json*,
                    nlohmann::json*) {
  return notAvailable("the service client");
}
std::string svcState::line() const { return Message; }
// Without a state, callers see the same answer as for a service that cannot be asked.
std::optional<svcState> service(client&, const base::Context&) { return std::nullopt; }
base::Error svcWait(client&, const base::Context& ctx, const svcState&, base::Clock::duration wait) {
  return base::sleepContext(ctx, wait);
}
base::Error errServiceDown(const svcState& st) { return base::newError(st.Message); }
// errServiceDown above makes a plain error without a mark, so there is nothing to recognise here.
bool isServiceDown(const base::Error&) { return false; }

}  // namespace vxm
