/*
 * Wraps each function in a heap copy owned by a one-shot GLib source, which runs it once and then
 * frees it.
 */
#include "shell/main_loop.h"

#include <glib.h>

namespace kolvanet {

namespace {

gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main_loop(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where busier sources could starve them.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_job, new std::function<void()>(std::move(fn)), free_job);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace kolvanet
