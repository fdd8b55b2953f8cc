/*
 * Asks the service for its announced state, turns that state into a sentence, and either waits
 * with it on stderr or ends the command with it. The same sentence from line() feeds both the wait
 * and the final error. The status page address inside that error is what later tells it from other
 * errors with code 8.
 */
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/rounding.h"
#include "base/text.h"
#include "core/console.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "plat/fs.h"

namespace vxm {

namespace {
// The service's public status page; it also identifies the service-down error.
constexpr const char* kStatusPage = "https://status.vexmoor.com";
}  // namespace

// A message of blanks alone falls back to the sentence for the state, and an unknown state reads
// as down.
std::string svcState::line() const {
  std::string_view m = base::trimSpace(Message);
  if (!m.empty()) return std::string(m);
  if (State == "updating") return "Vexmoor is updating.";
  if (State == "restarting") return "Vexmoor is restarting.";
  return "Vexmoor is down.";
}

std::optional<svcState> service(client& c, const base::Context& ctx) {
  if (!c.http) return std::nullopt;
  if (plat::getEnv("VXM_NO_SERVICE_CHECK") == "1") return std::nullopt;
  // At most 4 seconds, and less if the caller's context ends sooner.
  auto [limited, cancel] = base::withTimeout(ctx, std::chrono::seconds(4));
  nlohmann::json reply;
  base::Error err = call(c, limited, "GET", "/api/service", "", nullptr, &reply);
  cancel();
  if (err || !reply.is_object()) return std::nullopt;
  svcState st;
  if (auto it = reply.find("state"); it != reply.end() && it->is_string()) st.State = it->get<std::string>();
  if (auto it = reply.find("message"); it != reply.end() && it->is_string()) st.Message = it->get<std::string>();
  if (auto it = reply.find("retry_in"); it != reply.end() && it->is_number_integer()) st.RetryIn = it->get<int64_t>();
  // Fields that are missing or of the wrong type keep their defaults, but without a state the
  // reply says nothing usable.
  if (st.State.empty()) return std::nullopt;
  return st;
}

base::Error errServiceDown(const svcState& st) {
  std::string s = st.line();
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return coded(8, base::newError(fmt::format("{} Try again in a few minutes ({}).", s, kStatusPage)), true);
}

bool isServiceDown(const base::Error& err) {
  bool found = false;
  base::walkChain(err, [&](const base::Error& e) {
    auto* ce = dynamic_cast<const codedError*>(e.node());
    // Code 8 also marks an unreachable service, so the text must name the status page too. Each
    // link overwrites the result, so the walk has to stop at the first match.
    found = ce && ce->code == 8 && e.text().find(kStatusPage) != std::string::npos;
    return found;
  });
  return found;
}

base::Error svcWait(client& c, const base::Context& ctx, const svcState& st, base::Clock::duration wait) {
  bool live = c.stderr_ && c.stderr_->fd() == 2 && isTerminal(2);
  // A fixed end time keeps the one-second steps from adding up their delays.
  auto deadline = base::Clock::now() + wait;
  std::string sentence = st.line();
  if (!live) {
    long secs = static_cast<long>(base::roundHalfAway(std::chrono::duration<double>(wait).count()));
    (void)c.stderr_->write(fmt::format("vxm: {} Trying again in {} s.\n", sentence, secs));
  }
  for (;;) {
    auto left = deadline - base::Clock::now();
    if (left <= base::Clock::duration::zero()) break;
    if (live) {
      // Rounded up, so 2.4 s left shows 3 and the countdown does not show 0 while it still waits.
      auto secs = static_cast<long>(base::ceilOf(std::chrono::duration<double>(left).count()));
      (void)c.stderr_->write(fmt::format("\rvxm: {} Trying again in {} s.\x1b[K", sentence, secs));
    }
    auto step = std::min<base::Clock::duration>(left, std::chrono::seconds(1));
    // True means that the context ended during the step; the live line is then closed before the
    // error goes back.
    if (ctx.waitFor(step)) {
      if (live) (void)c.stderr_->write("\n");
      return ctx.err();
    }
  }
  if (live) (void)c.stderr_->write(fmt::format("\rvxm: {} Trying again now.\x1b[K\n", sentence));
  return {};
}

}  // namespace vxm
