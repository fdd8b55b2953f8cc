// What a pairing peer and the service send about joins, to their readers: the first byte picks
// the join request (at the member's line limit, then encoded again and read back the same), the
// pairing reply, the ticket, the list of waiting requests, or a typed pairing code.
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "connector/joins.h"
#include "fuzz_input.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t which = data[0] % 5;
  data++;
  size--;
  if (which == 4) {
    auto code = vxm::normalizeCode(std::string_view(reinterpret_cast<const char*>(data), size), 12);
    if (code && code->size() != 12) fail("a code of the wrong length was taken");
    if (code)
      for (char c : *code)
        if (std::string_view("23456789ABCDEFGHJKMNPQRSTVWXYZ").find(c) == std::string_view::npos)
          fail("a code symbol outside the alphabet was taken");
    return 0;
  }
  fuzzin::pieceReader r{fuzzin::pieces(data, size)};
  nlohmann::json line;
  if (vxm::readJSONLine(r, line, which == 0 ? 8192 : vxm::kResultLineMax)) return 0;
  switch (which) {
    case 0: {
      auto q = vxm::rcJoinReq::parse(line);
      if (!q) return 0;
      auto again = vxm::rcJoinReq::parse(base::jsonParse(q->json().dump()).value_or(nlohmann::json()));
      if (!again || again->id != q->id || again->noise != q->noise || again->pop != q->pop ||
          again->machine != q->machine)
        fail("a join request did not survive its own encoding");
      (void)vxm::popValid(q->id, q->noise, q->ssh, q->name, q->kind, q->pop);
      break;
    }
    case 1: {
      auto reply = vxm::rcJoinReply::parse(line);
      if (reply) (void)vxm::verifyLog(reply->entries);
      break;
    }
    case 2: {
      auto t = vxm::rcJoinTicket::parse(line);
      if (t && !vxm::validRequestID(t->req)) fail("a ticket with a bad request id was taken");
      break;
    }
    default:
      for (const auto& p : vxm::readPendingList(line))
        if (!vxm::validRequestID(p.req)) fail("a waiting request with a bad id was listed");
  }
  return 0;
}
