// The tray icon of the desktop window: an application indicator ("vok") whose menu is built
// from the tray menu model (vok_desktop/tray/menu.hpp), first with the "loading" subscription
// line, then with the lines the subscription menu task gathers. Opening the menu wakes that
// task (the indicator reports no click or hover of its own: opening the menu is the click).
// Choosing an item calls the window's action for its id.
//
// Threads: made, used and destroyed on the window's main thread; the menu task posts its
// replacements to the main loop. Destroying the tray stops the task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vok_desktop/tray/menu.hpp"

namespace vok_desktop::window {

struct TrayActions {
  std::function<void(std::string_view id)> chosen;  // an enabled item with an id
};

class Tray {
 public:
  // With `gather`, the subscription lines are read by the menu task; without it the menu has
  // no subscription section.
  static std::unique_ptr<Tray> create(std::string product, bool compact, bool computer, bool gather,
                                      TrayActions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The menu as its widgets show it (each item's id, text, sensitivity, separators).
  std::vector<tray::MenuItem> menu() const;
  // Activates the item with `id` as a click would; false when there is none.
  bool choose(std::string_view id);
  // How many times the menu was rebuilt since the first.
  int rebuilt() const;
  // Whether a tray host shows the icon (the desktop may have none: then nothing would bring a
  // hidden window back).
  bool hosted() const;

  struct Impl;

 private:
  explicit Tray(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vok_desktop::window
