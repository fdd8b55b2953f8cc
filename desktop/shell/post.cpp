// Work handed to the UI thread and to workers through the platform's C calls.
#include "post.h"

#include <memory>

#include "platgtk/plat.h"

namespace {

using work = std::move_only_function<void()>;

void run(void* arg) {
  std::unique_ptr<work> w(static_cast<work*>(arg));
  (*w)();
}

bool hand(int (*to)(plat_fn, void*), work fn) {
  auto w = std::make_unique<work>(std::move(fn));
  if (!to(run, w.get())) return false;
  (void)w.release();  // run() owns it now
  return true;
}

}  // namespace

bool desk_post_ui(work fn) { return hand(plat_post_to_ui, std::move(fn)); }

bool desk_worker(work fn) { return hand(plat_thread, std::move(fn)); }
