// One accessible object on the accessibility bus: the unique bus name of the application
// that serves it and its object path. Both are stable for the object's life: a unique bus
// name is never reused while the bus runs, and the toolkit bridges number object paths
// without reuse, so two equal references always name the same live object (or a gone one).
// AtspiElement is the platform handle (drovik_core::NativeHandle) that carries one.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "drovik_core/adapter/native_handle.hpp"

namespace drovik_macos::atspi {

// The path AT-SPI uses for "no object" (an absent parent or child).
inline constexpr const char* kNullPath = "/org/a11y/atspi/null";
// The path of every application's root object.
inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";

struct ObjectRef {
  std::string bus;
  std::string path;

  // No object: an empty bus name or path, or the null path.
  bool is_null() const { return bus.empty() || path.empty() || path == kNullPath; }
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

struct ObjectRefHash {
  std::size_t operator()(const ObjectRef& r) const noexcept {
    const std::size_t a = std::hash<std::string>{}(r.bus);
    const std::size_t b = std::hash<std::string>{}(r.path);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

class AtspiElement final : public drovik_core::NativeElement {
 public:
  explicit AtspiElement(ObjectRef ref) : ref_(std::move(ref)) {}
  const ObjectRef& ref() const { return ref_; }

 private:
  ObjectRef ref_;
};

// The object behind a handle, or null when the handle is not an accessible object of this
// platform.
const ObjectRef* object_of(const drovik_core::NativeElement& element);
drovik_core::NativeHandle make_handle(ObjectRef ref);

}  // namespace drovik_macos::atspi
