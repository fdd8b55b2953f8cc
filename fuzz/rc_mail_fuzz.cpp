// Sealed mail as it arrives: a blob opened with this device's key, a plaintext sealed by a
// member and opened again (its JSON decoded), an inbox file as another program left it, and
// the marks file; the inbox reader judges them all.
#include <cstdio>
#include <cstdlib>

#include "base/codec.h"
#include "base/noise.h"
#include "rc_fixture.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzin::rcDeviceOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto& d = fuzzin::rcDeviceOnce();
  std::string_view in = fuzzin::text(data + 1, size - 1);
  auto own = d.r->keys->noiseKey();
  switch (data[0] % 4) {
    case 0: (void)vxm::openSealed(own, in); break;
    case 1: {
      // The plaintext a member might seal: any bytes as the payload of a real X message.
      auto h =
          base::noiseHandshake::start({base::noisePattern::X, true, "vxm-rc-v1/mail", d.peer.NoisePriv, own.pub, ""});
      if (!h) std::abort();
      auto blob = h->write(in.substr(0, 60000));
      if (!blob) std::abort();
      auto opened = vxm::openSealed(own, *blob);
      if (opened && opened->second != d.peer.noiseKey().pub) {
        std::fprintf(stderr, "a sealed message named another sender\n");
        std::abort();
      }
      break;
    }
    case 2:
      (void)plat::makeFolders(d.r->dir + "/inbox", 0700);
      (void)vxm::writeAtomic(d.r->dir + "/inbox/1-1.sealed", in);
      (void)d.r->readInbox("");
      (void)d.r->inboxTake("");
      break;
    default:
      (void)vxm::writeAtomic(d.r->dir + "/inbox-marks.json", in);
      (void)d.r->readInbox("t");
      break;
  }
  return 0;
}
