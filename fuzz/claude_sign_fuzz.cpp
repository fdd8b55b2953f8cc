// The end of a Claude transcript and the files beside it, as the sign-in and usage-limit
// watches read them: the scan for a sign-in failure, the usage-limit message and when its
// limit lifts, a credentials file's end time and the status command's end time. The first
// byte picks the reader; nothing may crash, and a limit never lifts before the moment it is
// worked out against nor more than a day after it when no time in the text says so.
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agents/claudeaccts.h"
#include "agents/claudesign.h"
#include "agents/claudeslots.h"
#include "base/json.h"
#include "fuzz_files.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body = fuzzin::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      vxm::signScan s = vxm::claudeSignScan(body);
      if (s.ID.empty() && (s.Cut || !s.Kept.empty() || s.Images)) {
        std::fprintf(stderr, "messages kept without a failure\n");
        std::abort();
      }
      break;
    }
    case 1: {
      vxm::limitHit hit = vxm::claudeLimitHit(fuzzin::scratchFile("t.jsonl", body));
      const int64_t now = 1772704800;
      int64_t until = vxm::limitUntil(hit.text.empty() ? std::string(body) : hit.text, now);
      if (until <= now || until > now + 691200) {
        std::fprintf(stderr, "a limit lifting at %lld\n", static_cast<long long>(until));
        std::abort();
      }
      break;
    }
    case 2: {
      int64_t ends = vxm::claudeCredEnds(fuzzin::scratchFile("cred.json", body));
      if (ends < 0) std::abort();
      break;
    }
    default:
      if (auto j = base::jsonParse(body)) (void)vxm::signEndsIn(*j);
      break;
  }
  return 0;
}
