// A claim answer, as far as the job's environment: a refused answer refuses, an accepted one
// gives a command of text words without NUL bytes, and its job's environment carries none of
// the runner's secrets and every one of the job's own variables once.
#include <cstdlib>

#include "base/json.h"
#include "fuzz_input.h"
#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = base::jsonParse(fuzzin::text(data, size));
  if (!v) return 0;
  auto j = vxm::claimFrom(*v);
  if (!j) return 0;
  if (j->id <= 0) std::abort();
  for (const auto& w : j->argv)
    if (w.find('\0') != std::string::npos) std::abort();
  vxm::runnerConf r;
  r.project = "ann/app";
  r.name = "pc";
  r.server = "http://127.0.0.1:1";
  auto env = vxm::jobEnv({"PATH=/bin", "GH_TOKEN=x", "VXM_JOB_ID=0", "Anthropic_Key=y"}, r, *j, "/w/1", "/cfg", "/cfg");
  int ids = 0;
  for (const auto& e : env) {
    if (e.rfind("GH_TOKEN=", 0) == 0 || e.rfind("Anthropic_", 0) == 0) std::abort();
    if (e.rfind("VXM_JOB_ID=", 0) == 0) ids++;
  }
  if (ids != 1) std::abort();
  return 0;
}
