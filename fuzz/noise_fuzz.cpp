// Noise handshake messages from a peer, to each role of XX, XXpsk3 and X at each step: a real
// handshake runs up to the step the selector names, and the input takes the place of the peer's
// message there. Whatever is accepted must leave both sides' transports working.
#include <cstdlib>

#include "base/crypto.h"
#include "base/noise.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto a = base::x25519Generate(), b = base::x25519Generate();
  static const std::string psk(32, 'k');
  std::string_view in = fuzzin::text(data + 1, size - 1);
  auto pattern = static_cast<base::noisePattern>(data[0] % 3);
  size_t at = (data[0] / 3) % 3;  // the message the input replaces
  std::string key = pattern == base::noisePattern::XXpsk3 ? psk : "";
  auto init = base::noiseHandshake::start({pattern, true, "p", a.secret, b.pub, key});
  auto resp = base::noiseHandshake::start({pattern, false, "p", b.secret, "", key});
  if (!init || !resp) std::abort();
  for (size_t step = 0; !init->done(); step++) {
    bool fromInit = init->myTurn();
    auto& w = fromInit ? *init : *resp;
    auto& r = fromInit ? *resp : *init;
    auto msg = w.write("");
    // Once a side has read the input, its next write may refuse it (a low-order ephemeral key
    // makes a shared secret of zeros, which the key exchange rejects): that ends the handshake.
    // Before the input, a write that fails is a fault of ours.
    if (!msg) {
      if (step > at) return 0;
      std::abort();
    }
    if (step == at || (pattern == base::noisePattern::X && step == 0)) {
      if (!r.read(in)) return 0;
    } else if (!r.read(*msg)) {
      return 0;
    }
  }
  if (!resp->done()) return 0;
  (void)init->split();
  (void)resp->split();
  return 0;
}
