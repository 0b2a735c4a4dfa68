// The one JSON form of every design value, into any sink. Records write themselves through
// vok_core's compact writer (fixed escaping, keys in declared order, maps in key order, no
// white space); the design form differs from the system's only in how an exponent is
// spelled: 1e+16, 1.7976931348623157e+308 (a positive exponent carries its sign), where the
// system writes 1e16. CanonicalSink puts that sign in as the bytes pass, so byte counters,
// bounded writers and hashing sinks all see exactly the stored bytes without a copy.
//
// The sink adapter knows where strings are: the compact writer hands every string's opening
// and closing quotation mark to the sink as a write of its own, and a quotation mark inside a
// string only ever as the two-byte escape, so every other write outside a string is a
// structural token, a literal or a number.
#pragma once

#include <string>
#include <string_view>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/sink.hpp"
#include "vok_design/error.hpp"

namespace vok_design::model {

class CanonicalSink final : public vok_core::json::Sink {
 public:
  explicit CanonicalSink(vok_core::json::Sink& inner) : inner_(inner) {}
  vok_core::json::Status write(std::string_view bytes) override;

 private:
  vok_core::json::Sink& inner_;
  bool in_string_ = false;
};

// Streams the canonical JSON of `v` into `sink`; the sink's refusal stops the writing and is
// returned unchanged.
template <class T>
vok_core::json::Status write_canonical(vok_core::json::Sink& sink, const T& v) {
  CanonicalSink canonical(sink);
  vok_core::json::TextWriter w(canonical);
  return vok_core::json::write(w, v);
}

// The canonical JSON of `v` as a new byte buffer.
template <class T>
Result<std::string> canonical_text(const T& v) {
  std::string out;
  vok_core::json::StringSink sink(out);
  VOK_TRY(write_canonical(sink, v));
  return out;
}

// A sink that counts down a byte budget and refuses a write larger than what is left,
// leaving the count unchanged (the budgets of resolution and planning).
class BudgetSink final : public vok_core::json::Sink {
 public:
  BudgetSink(std::uint64_t& left, std::string_view refusal) : left_(left), refusal_(refusal) {}
  vok_core::json::Status write(std::string_view bytes) override;

 private:
  std::uint64_t& left_;
  std::string_view refusal_;
};

}  // namespace vok_design::model
