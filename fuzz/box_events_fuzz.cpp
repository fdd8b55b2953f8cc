// What the box says about a turn: "step" event payloads (JSON) into the headless writer, the
// "turn-end" keys of an event header, and FILE_LIST answer lines. Input: one byte choosing
// which, then the payload.
#include "base/text.h"
#include "box/box.h"
#include "chat.h"
#include "files.h"
#include "fuzz_input.h"

namespace {

class sink final : public base::Writer {
 public:
  base::Error write(std::string_view s) override {
    size += s.size();
    return {};
  }
  size_t size = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view payload = fuzzin::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      vxm::headless h(std::make_shared<sink>(), true, data[0] & 0x10, data[0] >> 5);
      // Several steps: the payload cut at each line feed.
      size_t at = 0;
      while (at <= payload.size()) {
        size_t nl = payload.find('\n', at);
        if (nl == std::string_view::npos) nl = payload.size();
        if (h.step(payload.substr(at, nl - at))) break;
        at = nl + 1;
      }
      break;
    }
    case 1: {
      vxm::headless h(std::make_shared<sink>(), true, false, 0);
      std::string line(payload.substr(0, payload.find('\n')));
      auto words = base::fields(line);
      h.turnEnd(vxm::headerKeys(words), std::string(payload));
      (void)h.result({});
      break;
    }
    default: {
      for (const auto& e : vxm::parseFileList(payload)) (void)vxm::safeName(e.Path);
      break;
    }
  }
  return 0;
}
