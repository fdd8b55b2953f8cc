// The group log as it arrives from the service, a peer or a restored file: a record array to
// `verifyLog` and the stored-file reader, or lines of entry JSON that are chained and signed
// here (so the checks past the signature are reached), and the pin decisions on what verified.
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "rc_fixture.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzin::rcDeviceOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto& d = fuzzin::rcDeviceOnce();
  std::string_view in = fuzzin::text(data + 1, size - 1);
  std::vector<vxm::logRecord> recs;
  if (data[0] & 1) {
    // Each line an entry: "v", "seq", "prev" and "by" made right, then signed by the peer.
    std::string head;
    size_t at = 0;
    while (at <= in.size() && recs.size() < 64) {
      size_t nl = in.find('\n', at);
      std::string_view line = in.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      at = nl == std::string_view::npos ? in.size() + 1 : nl + 1;
      auto v = base::jsonParse(line);
      if (!v || !v->is_object()) continue;
      (*v)["v"] = 1;
      (*v)["seq"] = recs.size();
      (*v)["prev"] = head;
      (*v)["by"] = d.peer.id();
      vxm::logRecord r;
      r.Body = base::jsonEncode(*v);
      r.Sig = *base::ed25519Sign(d.peer.signKey().secret, r.Body);
      head = vxm::logHash(r.Body);
      recs.push_back(std::move(r));
    }
  } else {
    auto v = base::jsonParse(in);
    if (v) {
      auto r = vxm::recordsFrom(*v);
      if (r) recs = std::move(*r);
    }
    (void)vxm::readPinnedFile(fuzzin::scratchFile("log.json", in));
  }
  auto g = vxm::verifyLog(recs);
  if (!g) return 0;
  if (g->Records.size() != recs.size()) std::abort();
  if (!vxm::holdsMark(g->Records, static_cast<int64_t>(g->Records.size()), g->Head)) {
    std::fprintf(stderr, "a verified log does not hold its own mark\n");
    std::abort();
  }
  // Whatever verified, adopting it never shortens or replaces the pinned group.
  size_t before = d.r->grp().Records.size();
  (void)d.r->adopt(g->Records, "the server");
  if (d.r->grp().Records.size() < before) {
    std::fprintf(stderr, "adopting a log shortened the pinned group\n");
    std::abort();
  }
  return 0;
}
