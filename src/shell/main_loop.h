#pragma once
// Hands work to the GLib main loop of the main thread, which runs the window and the web view.
#include <functional>

namespace kolvanet {

// Queues fn on the default main context; jobs run in the order they were posted. Unlike a direct
// g_main_context_invoke, this never runs fn on the calling thread, even before the loop has started
// or when called from the main thread itself.
void post_to_main_loop(std::function<void()> fn);

}  // namespace kolvanet
