// A JSON value held behind a pointer, for a record that keeps one by value in a header that
// should not pull in the whole JSON library (its parse costs about 75k lines in every source
// and header that reaches the record). It behaves as a Value with value semantics:
//   - built and assigned from a Value (copied or moved) or from a braced list, which reads as
//     it does for a Value ({{"type", "object"}} is an object);
//   - read through `*box` and `box->`, or passed wherever a `const Value&` is taken;
//   - compared with == as Values are;
//   - read and written by the record codec as the Value it holds (codec.hpp).
// An empty box (default-constructed or moved from) holds null without allocating; `*box` on a
// non-const box makes its Value first. Code that builds or takes the Value apart includes
// value.hpp as before.
#pragma once

#include <initializer_list>
#include <memory>

#include "vok_core/json/value_fwd.hpp"

NLOHMANN_JSON_NAMESPACE_BEGIN
namespace detail {
template <typename>
class json_ref;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END

namespace vok_core::json {

class BoxedValue {
 public:
  using List = std::initializer_list<nlohmann::detail::json_ref<Value>>;

  BoxedValue() noexcept = default;
  BoxedValue(const Value& v);  // NOLINT: a box stands in for the value it holds
  BoxedValue(Value&& v);       // NOLINT
  BoxedValue(List list);       // NOLINT
  BoxedValue(const BoxedValue& other);
  // Out of line, as every member that can destroy the held Value: a source that moves a box
  // (a record holding one, passed by value) needs no JSON header.
  BoxedValue(BoxedValue&& other) noexcept;
  BoxedValue& operator=(const BoxedValue& other);
  BoxedValue& operator=(BoxedValue&& other) noexcept;
  BoxedValue& operator=(const Value& v);
  BoxedValue& operator=(Value&& v);
  BoxedValue& operator=(List list);
  ~BoxedValue();

  const Value& operator*() const {
    if (!v_) return null_value();
    return *v_;
  }
  Value& operator*() {
    if (!v_) make();
    return *v_;
  }
  const Value* operator->() const { return &**this; }
  Value* operator->() { return &**this; }
  operator const Value&() const { return **this; }  // NOLINT

  friend bool operator==(const BoxedValue& a, const BoxedValue& b);
  friend bool operator==(const BoxedValue& a, const Value& b);

 private:
  static const Value& null_value();
  void make();

  std::unique_ptr<Value> v_;
};

}  // namespace vok_core::json
