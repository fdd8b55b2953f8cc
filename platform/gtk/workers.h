// The worker threads of `plat_thread`, owned here and joined when the app ends, and the
// context that ends every blocking request then.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "plat/proc.h"

namespace platgtk {

struct Worker {
  std::jthread thread;
  std::atomic<bool> done{false};
};

struct Workers {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> stop{false};
  std::list<Worker> threads;
  bool ctxMade = false;
  base::Context ctx = base::Context::background();
  base::CancelFunc cancel;
  /// Wake-ups for blocked waits (listeners), run once the stop flag is set.
  std::vector<std::function<void()>> onStop;
  /// Workers still running at exit are told to end before the list joins them.
  ~Workers() {
    stop = true;
    cv.notify_all();
    if (cancel) cancel();
  }
};

Workers& workers();
/// Reaps a child on a worker so it leaves no zombie (waits until it ends or the app ends).
void reap_later(plat::Process proc, int poll_ms);
/// Ends when the app ends.
base::Context appContext();
/// True on a RED UVE pane worker once the pane's cancel flag is set.
bool edu_run_cancelled();

}  // namespace platgtk
