// What a host method answers, as a record: a struct with a field table of the record codec,
// declared next to its handler and written by `answers::of`:
//
//   struct Queued {
//     bool queued = true;
//   };
//   constexpr auto kQueued = answers::record<Queued>(json::field("queued", &Queued::queued));
//   return answers::of(kQueued, Queued{});
//
// Members are written in table order, every field always (an absent optional as null) unless
// the table leaves it out when empty. Invalid UTF-8 in a text is replaced, never refused, so
// an answer keeps every member (the feed's event emitter does the same). A method that has
// nothing to tell but its success answers `done()`, the record without members ({}).
#pragma once

#include <string_view>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/json/writer.hpp"
#include "vok_host/error.hpp"

namespace vok_host::answers {

using Value = vok_core::json::Value;

// The field table of a method's answer.
template <class T, class... F>
constexpr auto record(F... fields) {
  return vok_core::json::record<T>("answer", fields...);
}

// The answer `value` as JSON, written through its table.
template <class T, class... F>
Value of(const vok_core::json::Record<T, F...>& table, const T& value) {
  vok_core::json::ValueWriter w(vok_core::json::InvalidUtf8::replace);
  // Texts are repaired, and numbers, flags and JSON values always write: nothing fails here.
  (void)table.write(w, value);
  return w.take();
}

// The answer of a method that succeeded and has nothing more to tell: {}.
struct Done {};
inline constexpr auto kDone = record<Done>();

inline Value done() {
  return of(kDone, Done{});
}

// A value the codec writes by its own declaration (a listing, a view), with invalid UTF-8
// repaired; the codec's error as the method's failure.
template <class T>
Result<Value> json_of(const T& value) {
  auto written = vok_core::json::to_value(value, vok_core::json::InvalidUtf8::replace);
  if (!written) return fail(written.error().message());
  return std::move(*written);
}

}  // namespace vok_host::answers
