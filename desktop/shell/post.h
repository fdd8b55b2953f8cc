// Handing work to the UI thread and to the platform's workers. The work is a value that owns
// what it carries (a closure over values or unique_ptrs): it runs once, or is dropped with all
// it holds when it cannot be handed over.
#pragma once

#include <functional>

/// Runs `fn` on the UI thread; false, and `fn` dropped, when it cannot be posted.
bool desk_post_ui(std::move_only_function<void()> fn);
/// Runs `fn` on a worker thread of the platform (joined when the app ends); false, and `fn`
/// dropped, when no worker starts.
bool desk_worker(std::move_only_function<void()> fn);
