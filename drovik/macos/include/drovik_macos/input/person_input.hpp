// The person's own keyboard and mouse input, told apart from the input this program sends:
// a thread of its own listens to the X server's raw input events (XInput2) on a connection of
// its own and notes the time of the last one that came from a real device, leaving out the
// events of the XTEST devices, through which every synthesized click and key arrives.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

namespace drovik_macos::input {

class PersonInput {
 public:
  // The process's one listener, started on first use; none when the display cannot be
  // reached or has no XInput 2.
  static PersonInput* shared();
  ~PersonInput();
  PersonInput(const PersonInput&) = delete;
  PersonInput& operator=(const PersonInput&) = delete;

  // The time since the person's last key press, button press or pointer motion (before the
  // first one: since the display was last used at all when the listener started); none once
  // the display went away (the listener then stops; the process goes on).
  std::optional<std::chrono::milliseconds> since() const;

  struct State;

 private:
  explicit PersonInput(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace drovik_macos::input
