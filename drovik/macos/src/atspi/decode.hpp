// Decoding of AT-SPI replies into the engine's values, shared by the single reads (bus.cpp)
// and the pipelined tree reader (traversal.cpp). Each takes the reply tuple of its method.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "drovik_core/tree/geometry.hpp"
#include "drovik_macos/atspi/bus.hpp"
#include "drovik_macos/atspi/states.hpp"

namespace drovik_macos::atspi::decode {

inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";
inline constexpr const char* kAction = "org.a11y.atspi.Action";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kValue = "org.a11y.atspi.Value";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// (so) as an object reference.
ObjectRef object(GVariant* so);
std::uint32_t role(const Variant& reply);                // (u)
StateSet states(const Variant& reply);                   // (au)
AccessibleProps properties(const Variant& reply);        // (a{sv})
std::vector<ObjectRef> objects(const Variant& reply);    // (a(so))
ObjectRef object_reply(const Variant& reply);            // ((so))
std::vector<std::string> strings(const Variant& reply);  // (as)
drovik_core::Rect extents(const Variant& reply);         // ((iiii))
// The action names of an (a(sss)) reply; none (nothing copied) when it lists more than
// kMaxActionNames.
inline constexpr std::size_t kMaxActionNames = 256;
std::optional<std::vector<std::string>> action_names(const Variant& reply);
// (name, key binding) of each action, from the same reply.
std::vector<std::pair<std::string, std::string>> action_bindings(const Variant& reply);
std::string text(const Variant& reply);                            // (s)
std::optional<double> number_property(const Variant& reply);       // (v) holding a number
std::optional<std::string> string_property(const Variant& reply);  // (v) holding a string
std::optional<ObjectRef> object_property(const Variant& reply);    // (v) holding (so)
std::optional<std::int32_t> int_property(const Variant& reply);    // (v) holding an int

// A number written as the shortest text that reads back as the same double ("0.5", "42").
std::string number_text(double value);

}  // namespace drovik_macos::atspi::decode
