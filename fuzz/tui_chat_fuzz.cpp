// A chat tab under any sequence of the box's events and the person's keys. Input: one byte for
// the pane's size, then records: a byte choosing the event kind (or a key), a byte choosing its
// keys and whether it is replayed, and its payload up to a NUL. The transcript's indexes stay
// within its blocks, and every frame draws inside the screen.
#include <cstdlib>

#include "app.h"
#include "chat.h"
#include "core/client.h"
#include "fuzz_input.h"

namespace {

struct world {
  std::unique_ptr<vxm::client> c =
      vxm::newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                         std::make_shared<base::BufferWriter>());
  // Nothing listens there: the session refreshes a turn's end asks for fail at once.
  vxm::liveBackend be{[this]() -> vxm::client& {
    c->server = "http://127.0.0.1:9";
    c->fixedToken = "t";
    return *c;
  }()};
};

const char* const kKinds[] = {"turn-begin", "text",  "draft", "step",       "status", "turn-end",
                              "superseded", "error", "dead",  "replay-end", "wobble"};
const char* const kSteps[] = {"tool_use", "tool_result", "tool_progress", "other"};

vxm::frameKeys keysFor(uint8_t b) {
  switch (b % 8) {
    case 0: return {};
    case 1: return {{"status", "ok"}, {"model", "m"}};
    case 2: return {{"status", "failed"}, {"reason", "x"}};
    case 3: return {{"status", "paused"}, {"reason", "deploy"}, {"resume", "1"}, {"continue", b & 8 ? "1" : "0"}};
    case 4: return {{"resumed", "deploy"}, {"continued", b & 8 ? "1" : "0"}};
    case 5: return {{"state", "drop"}};
    case 6: return {{"phase", "resumed"}, {"msg", "reconnected"}};
    default: return {{"phase", "ladder"}, {"msg", "step"}};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static world w;
  int cols = data[0] % 80 + 1, rows = data[0] / 80 % 3 * 10 + 4;
  auto app = vxm::newTUIApp(base::Context::background(), w.be, cols, rows, vxm::colorTrue);
  auto v = std::make_shared<vxm::chatView>(*app, "c1");
  v->opening = false;
  app->addTab(vxm::tuiTab{vxm::tabChat, "c1", "chat", v});
  std::string_view in = fuzzin::text(data + 1, size - 1);
  static const vxm::keyKind keys[] = {vxm::keyUp,   vxm::keyDown, vxm::keyEnter, vxm::keyEsc,
                                      vxm::keyPgUp, vxm::keyPgDn, vxm::keyHome,  vxm::keyEnd};
  for (size_t i = 0; i + 1 < in.size();) {
    uint8_t what = static_cast<uint8_t>(in[i]), how = static_cast<uint8_t>(in[i + 1]);
    size_t end = in.find('\0', i + 2);
    if (end == std::string_view::npos) end = in.size();
    std::string payload(in.substr(i + 2, end - i - 2));
    i = end + 1;
    if (what >= 0xC0) {
      vxm::tKey k{keys[what % std::size(keys)], 0, {}};
      if (what % 16 == 15) k = {vxm::keyRune, ' ', {}};
      if (!v->busy && k.k == vxm::keyEsc) continue;  // Esc outside a turn leaves the pane
      app->key(k);
    } else {
      std::string kind = kKinds[what % std::size(kKinds)];
      if (kind == "step")
        payload = nlohmann::json{{"type", kSteps[how % 4]}, {"name", "t"}, {"input", payload}, {"text", payload}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
      v->event(vxm::tuiEvent{kind, keysFor(how), payload, (how & 16) != 0});
    }
    int64_t n = static_cast<int64_t>(v->blocks.size());
    if (v->sel < -1 || v->sel >= n || v->turnStart < 0 || v->turnStart > n) std::abort();
    app->render();
    if (app->scr.cursorX >= cols || app->scr.cursorY >= rows) std::abort();
  }
  std::string frame;
  app->scr.flush(frame);
  return 0;
}
