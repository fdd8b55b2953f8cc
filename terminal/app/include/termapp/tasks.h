// The program's background tasks (reaping windows it started, the resync script, waiting for
// an old window to go): all owned here, so each ends, joined, when the window goes or at the
// latest when the process exits, and none reports into a window or queue that is gone.
#pragma once

#include <functional>

#include "base/context.h"

/// Starts `fn` on a thread of its own with a Context that ends at `app_tasks_stop`; false (and
/// `fn` not run) once the tasks were stopped.
bool app_task(std::function<void(const base::Context&)> fn);
/// Ends every task's Context and waits for each to return; later `app_task` calls start
/// nothing. Never called from a task.
void app_tasks_stop();
/// How many tasks run.
size_t app_tasks_running();
