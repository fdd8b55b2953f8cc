// A `tuiApp` for unit tests: a real back end that these tests never reach (its address is
// closed), a fixed clock, and the frame read back as a terminal shows it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "base/io.h"
#include "core/client.h"
#include "screen/termgrid.h"

namespace vxm {

struct tuiWorld {
  std::unique_ptr<client> c =
      newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                    std::make_shared<base::BufferWriter>());
  // Never asked by these tests but for the saves of folds, which go nowhere.
  liveBackend be{[this]() -> client& {
    c->server = "http://127.0.0.1:9";
    c->fixedToken = "t";
    return *c;
  }()};
  std::unique_ptr<tuiApp> app;
  explicit tuiWorld(int w = 100, int h = 30, colorMode mode = colorTrue) {
    app = newTUIApp(base::Context::background(), be, w, h, mode);
    app->now = [] { return std::chrono::system_clock::from_time_t(1'700'000'000); };
  }
  // The labels of the rows as "rails+glyph label right".
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& r : app->rows) {
      std::string s = r.kind == sideHeader ? r.label : r.rails + r.label;
      if (r.folded && r.kids) s += " +" + std::to_string(r.kids);
      out.push_back(s);
    }
    return out;
  }
  // The frame as a terminal shows it after every frame so far.
  std::string screen() {
    app->render();
    std::string out;
    app->scr.flush(out);
    if (!grid) grid = std::make_unique<termGrid>(app->scr.w, app->scr.h, 0);
    grid->write(out);
    return grid->text();
  }
  std::unique_ptr<termGrid> grid;
};

}  // namespace vxm
