// The key vault's two halves as a restore or another program may leave them: the store's item
// (wrap key and anchor) and "sealed.bin". Each is read, the anchor raised, and the good ones
// put back.
#include <cstdlib>

#include "base/files.h"
#include "rc_fixture.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzin::rcDeviceOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto& d = fuzzin::rcDeviceOnce();
  std::string_view in = fuzzin::text(data + 1, size - 1);
  auto& store = *std::static_pointer_cast<vxm::sealedVault>(d.r->vault)->store;
  auto item = store.get(d.r->dir);
  auto sealed = base::readFile(d.r->dir + "/sealed.bin");
  if (!item || !sealed) std::abort();
  if (data[0] & 1) {
    (void)vxm::writeAtomic(d.r->dir + "/sealed.bin", in);
  } else {
    (void)store.put(d.r->dir, in);
  }
  (void)d.r->vault->load(d.r->dir);
  (void)d.r->vault->anchor(d.r->dir);
  (void)d.r->vault->setAnchor(d.r->dir, 1 << 20, "h");
  (void)store.put(d.r->dir, *item);
  (void)vxm::writeAtomic(d.r->dir + "/sealed.bin", *sealed);
  if (!d.r->vault->load(d.r->dir)) std::abort();
  return 0;
}
