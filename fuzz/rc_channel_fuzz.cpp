// The encrypted channel as a peer may send it: raw frames decrypted (selector bit 7 clear), or
// the input sealed by a real sender into frames whose plaintext then goes to the line and
// typed-frame readers (bit 7 set); every read in pieces.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "rc_stream.h"
#include "remote/remote.h"

namespace {

base::noiseCipher cipher() {
  base::noiseCipher c;
  c.init(std::string(32, 'k'));
  return c;
}

// Frames of the input: each chunk's length is the byte before it (at most 255 bytes).
std::string sealFrames(std::string_view in) {
  base::noiseCipher enc = cipher();
  std::string out;
  while (!in.empty()) {
    size_t n = std::min<size_t>(static_cast<unsigned char>(in[0]), in.size() - 1);
    auto sealed = enc.encrypt("", in.substr(1, n));
    if (!sealed) std::abort();
    out += static_cast<char>(sealed->size() >> 8);
    out += static_cast<char>(sealed->size() & 0xFF);
    out += *sealed;
    in.remove_prefix(n + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  bool sealed = data[0] & 0x80;
  std::string bytes =
      sealed ? sealFrames(fuzzin::text(data + 2, size - 2)) : std::string(fuzzin::text(data + 2, size - 2));
  std::string framed;
  framed += static_cast<char>(data[1]);  // the piece size of the reads
  framed += bytes;
  fuzzin::pieces p(reinterpret_cast<const uint8_t*>(framed.data()), framed.size());
  vxm::noiseConn conn(fuzzin::inputStream(p), cipher(), cipher(), "");
  switch (data[0] % 3) {
    case 0: {
      nlohmann::json v;
      while (!vxm::readJSONLine(conn, v, 4096)) {
      }
      break;
    }
    case 1:
      while (vxm::readTyped(conn)) {
      }
      break;
    default: {
      char buf[1000];
      for (;;) {
        auto n = conn.read(buf);
        if (!n || *n == 0) break;
      }
      break;
    }
  }
  return 0;
}
