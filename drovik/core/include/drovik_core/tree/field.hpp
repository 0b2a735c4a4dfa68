// One piece of read evidence in three states: a value; Absent (the reader asked and the
// element has none); NotRead (nothing was asked, or the read did not complete; the default).
// In a text condition an absent field is a definite mismatch while a field not read leaves
// the verdict undetermined, and in identity comparisons "not read" makes the answer
// undecided: the two must never be confused.
#pragma once

#include <cstdint>
#include <utility>

namespace drovik_core {

enum class FieldState : std::uint8_t { not_read, absent, value };

template <class T>
class LocatorField {
 public:
  LocatorField() = default;
  static LocatorField of(T v) {
    LocatorField f;
    f.state_ = FieldState::value;
    f.value_ = std::move(v);
    return f;
  }
  static LocatorField absent() {
    LocatorField f;
    f.state_ = FieldState::absent;
    return f;
  }
  static LocatorField not_read() { return {}; }

  FieldState state() const { return state_; }
  bool has_value() const { return state_ == FieldState::value; }
  bool is_absent() const { return state_ == FieldState::absent; }
  bool is_not_read() const { return state_ == FieldState::not_read; }
  // Read: a value or absent.
  bool was_read() const { return state_ != FieldState::not_read; }
  // The value; only meaningful when has_value().
  const T& value() const { return value_; }
  T& value() { return value_; }
  const T* get() const { return has_value() ? &value_ : nullptr; }
  T take() { return std::move(value_); }

  friend bool operator==(const LocatorField&, const LocatorField&) = default;

 private:
  FieldState state_ = FieldState::not_read;
  T value_{};
};

}  // namespace drovik_core
