#include "termapp/tasks.h"

#include "base/tasks.h"

namespace {

// Made on first use and stopped by its destructor at exit when nothing stopped it before.
base::TaskGroup& group() {
  static base::TaskGroup g;
  return g;
}

}  // namespace

bool app_task(std::function<void(const base::Context&)> fn) { return group().go(std::move(fn)); }

void app_tasks_stop() { group().stop(); }

size_t app_tasks_running() { return group().running(); }
