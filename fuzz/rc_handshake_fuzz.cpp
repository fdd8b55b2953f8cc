// A peer's handshake messages, to either role of the channel's handshake (selector bit 0: the
// initiator, which reads message 2; else the responder, which reads messages 1 and 3), with or
// without a pre-shared key (bit 1); the frames come in pieces.
#include "base/crypto.h"
#include "rc_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const base::keyPair own = base::x25519Generate();
  bool initiator = data[0] & 1;
  std::string psk = data[0] & 2 ? std::string(32, 'p') : std::string();
  fuzzin::pieces p(data + 1, size - 1);
  auto hs = vxm::noiseHandshake(fuzzin::inputStream(p), initiator, own, psk, 3, "head");
  if (hs) {
    char buf[256];
    while (true) {
      auto n = hs->conn->read(buf);
      if (!n || *n == 0) break;
    }
  }
  return 0;
}
