// The X server's input side, over an X connection of its own: XTEST pointer motion, button
// and key events, the pointer position, and the keyboard map read through XKB.
//
// Keys: a key symbol is typed with the key code and the shift level the layout gives it
// (level 1 with Shift, level 2 with ISO_Level3_Shift, level 3 with both), group 1. A symbol
// the layout does not have is typed on a spare key code (one the layout leaves without
// symbols), mapped to the symbol for that one stroke and mapped back to nothing afterwards.
// Before the spare code is mapped its number is written to the journal file
// `<journal folder>/spare-keycode`; the file is removed once the code is mapped back, and a
// connection that finds the file when it opens (its process was killed mid-stroke) maps that
// code back first. A borrowed key is given back on every path (SpareKey's destructor).
//
// XTEST input looks like the person's own to every program, idle timers included; what
// tells them apart is the device: the X server reports XTEST events from its "XTEST" slave
// devices, and the person's idle time reads the other devices' raw events only.
//
// Used from one thread at a time (the computer tool's native thread).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "drovik_core/input/input.hpp"
#include "drovik_core/response/adapter_error.hpp"

namespace drovik_macos::input {

using drovik_core::Result;

struct Stroke {
  unsigned keycode = 0;
  unsigned level = 0;  // 0 plain, 1 Shift, 2 Level3, 3 Shift+Level3
};

class XInput;

// A spare key code mapped to one symbol; mapped back to nothing when dropped.
class SpareKey {
 public:
  SpareKey(XInput& input, unsigned keycode) : input_(&input), keycode_(keycode) {}
  SpareKey(SpareKey&& o) noexcept
      : input_(std::exchange(o.input_, nullptr)), keycode_(o.keycode_) {}
  SpareKey& operator=(SpareKey&&) = delete;
  ~SpareKey();
  unsigned keycode() const { return keycode_; }

 private:
  XInput* input_;
  unsigned keycode_;
};

class XInput {
 public:
  // Opens $DISPLAY and checks XTEST: PLATFORM_NOT_SUPPORTED "synthetic input (XTEST)" without
  // it; PERM_DENIED "X display is unavailable" when the display cannot be opened. Restores a
  // spare key code a killed process left mapped (the journal).
  static Result<std::unique_ptr<XInput>> open(std::filesystem::path journal_folder);
  // The X server went away: the owner opens a new connection before the next input.
  bool lost() const;
  ~XInput();
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  void move(double x, double y);
  // The pointer on the default screen's root; none when it is on another screen.
  std::optional<drovik_core::Point> pointer();
  void button(unsigned button, bool down);
  void key(unsigned keycode, bool down);
  // Waits until the server has processed every request sent so far.
  void sync();

  // The key code of a named key symbol ("Return", "a", "F5"); none when the layout has none.
  std::optional<Stroke> stroke_for_keysym(unsigned long keysym);
  std::optional<unsigned> modifier_keycode(drovik_core::Modifier modifier);
  std::optional<unsigned> level_keycode(unsigned level_bit);  // 1 Shift, 2 Level3
  // A spare key code mapped to `keysym` (journaled); INTERNAL "No spare key code is free to
  // type '{}'" when the layout fills every code.
  Result<SpareKey> borrow_spare(unsigned long keysym);

  // The key codes remapped by this connection so far (a test reads it).
  std::size_t spare_strokes() const { return spare_strokes_; }
  const std::filesystem::path& journal() const { return journal_; }

 private:
  friend class SpareKey;
  XInput() = default;
  void give_back(unsigned keycode);
  struct State;
  std::unique_ptr<State> state_;
  std::filesystem::path journal_;
  std::size_t spare_strokes_ = 0;
};

}  // namespace drovik_macos::input
