// The box console protocol: the answer lines of the open (verb and escaped key=value words)
// and the box-to-client output stream with its 0xFF escapes, decoded across reads of every
// size; typed keys through the encoder with its Ctrl+\ count.
#include "box/box.h"
#include "box/bufread.h"
#include "fuzz_input.h"
#include "pty.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzzin::text(data, size);
  switch (data[0] % 3) {
    case 0: {  // answer lines
      fuzzin::pieces p(data, size);
      vxm::bufReader br([&p](std::span<char> b) -> base::Result<size_t> { return p.next(b); }, 4096);
      for (;;) {
        auto line = br.readLine(4096);
        if (!line) break;
        auto [verb, keys] = vxm::parseLine(*line);
        for (const auto& [k, v] : keys) (void)vxm::unescapeValue(v);
      }
      break;
    }
    case 1: {  // console output
      fuzzin::pieces p(data, size);
      fuzzin::nullWriter w;
      vxm::ptyDecoder d;
      char buf[256];
      for (;;) {
        size_t n = p.next(buf);
        if (n == 0) break;
        auto [end, err] = d.decode(std::string_view(buf, n), w);
        if (end || err) break;
      }
      break;
    }
    default: {  // typed keys
      vxm::ptyEncoder e;
      for (size_t at = 1; at < in.size(); at += 7) {
        auto [bytes, detach] = e.encode(in.substr(at, 7));
        if (detach) break;
      }
      break;
    }
  }
  return 0;
}
