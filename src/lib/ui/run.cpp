// The window run entry (run.hpp): the entry the windowed program gave, or the refusal.
#include "vok_desktop/ui/run.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "vok_desktop/ui/vok_ui.hpp"

namespace vok_desktop::ui {

namespace {

// Set once by main, before any other thread exists; read-only afterwards.
WindowEntry g_window_entry = nullptr;
RemoteEntry g_remote_entry = nullptr;

}  // namespace

void use_window(WindowEntry entry, RemoteEntry remote) {
  g_window_entry = entry;
  g_remote_entry = remote;
}

bool window_built() {
  return g_window_entry != nullptr;
}

int run_window(VokUi ui, RunOptions options) {
  if (!g_window_entry) {
    fmt::print(stderr, "vok-desktop: {}\n", kNoWindow);
    return 1;
  }
  return g_window_entry(std::move(ui), std::move(options));
}

int run_remote_window(RemoteWindow window) {
  if (!g_remote_entry) {
    fmt::print(stderr, "vok-desktop: {}\n", kNoWindow);
    return 1;
  }
  return g_remote_entry(std::move(window));
}

}  // namespace vok_desktop::ui
