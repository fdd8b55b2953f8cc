// A request line as a peer sends it, to the connector's dispatch decision: read (in pieces, at
// the member's limit), decoded, encoded again and decoded to the same request, and the service
// name judged.
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "connector/connector.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::pieceReader r{fuzzin::pieces(data, size)};
  nlohmann::json line;
  if (vxm::readJSONLine(r, line, vxm::kMemberRequestMax)) return 0;
  auto req = vxm::rcRequest::parse(line);
  if (!req) return 0;
  auto again = vxm::rcRequest::parse(base::jsonParse(base::jsonEncode(req->json())).value_or(nlohmann::json()));
  if (!again || again->svc != req->svc || again->argv != req->argv || again->rows != req->rows ||
      again->cmd != req->cmd) {
    std::fprintf(stderr, "a request did not survive its own encoding\n");
    std::abort();
  }
  std::string kind = vxm::serviceKind(req->svc);
  if (kind == "named" && req->svc.find_first_of(".\\", 2) != std::string::npos) std::abort();
  return 0;
}
