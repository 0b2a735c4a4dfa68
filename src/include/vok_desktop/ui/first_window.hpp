// FirstWindow: the one window program of a store. The first window program started on a store
// claims it: it holds the lock "window.lock" in the store folder for as long as it runs, and
// listens on a Unix socket ("window.sock" in the store folder; in the runtime folder, named by
// the store's digest, when the store's path is too long for a socket's) where a later launch
// asks it to come forward. A later launch on the same store finds the lock held, connects and
// waits for the first one's answer: the first brings its main window forward in its full form
// and answers "shown"; the later one then ends, its arguments unused. A second window and a
// second host on one store never run.
//
//   claim     this program's claim, or `Forwarded` (another one holds the store and answered);
//             failing when the one that holds it does not answer within the wait
//   listener  the descriptor the window watches: readable while a later launch waits
//   answer    takes every waiting launch, runs `come_forward` once for them, answers each
//
// The lock and the socket are closed on exec (no child keeps them); the socket file is removed
// when the claim goes. Thread safety: `answer` on one thread at a time (the window's loop).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <variant>

#include "vok_desktop/error_fwd.hpp"

namespace vok_desktop::ui {

class FirstWindow {
 public:
  struct Forwarded {};
  using Claimed = std::variant<std::shared_ptr<FirstWindow>, Forwarded>;

  static DesktopResult<Claimed> claim(const std::filesystem::path& store,
                                      std::chrono::milliseconds wait = std::chrono::seconds(20));

  FirstWindow(const FirstWindow&) = delete;
  FirstWindow& operator=(const FirstWindow&) = delete;
  ~FirstWindow();

  // -1 when no socket could be made for it (then no later launch is answered).
  int listener() const;
  // How many waiting launches were answered.
  std::size_t answer(const std::function<void()>& come_forward) const;

  struct State;

 private:
  explicit FirstWindow(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vok_desktop::ui
