// The update manifest: a signed text from the network. The whole file goes through the
// verifier, and the lines behind the signature through the reader on their own, since no
// random input passes the signature; whatever is read keeps its limits.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "update/vu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzin::text(data, size);
  vu_manifest m;
  std::string error;
  (void)vu_manifest_parse(in, std::string(32, '\x01'), m, error);
  if (!vu_manifest_read_lines(in, m, error)) return 0;
  bool ok = m.files.size() <= 32 && m.product.size() <= 15 && m.version.size() <= 47 && m.notes.size() <= 159 &&
            vu_vparse(m.version) && m.serial > 0;
  for (const auto& f : m.files)
    ok = ok && vu_name_safe(f.name) && vu_url_allowed(f.url) && f.sha256.size() == 64 && f.size >= 1 &&
         f.size <= (int64_t(1) << 30);
  if (!ok) {
    std::fprintf(stderr, "a manifest was read past its limits\n");
    std::abort();
  }
  return 0;
}
