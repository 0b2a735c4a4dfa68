/*
 * Holds a JSON value behind a unique_ptr, so that a type can contain one while Value is still
 * incomplete. Copies are deep and moves hand over the pointer, which leaves the source box without
 * a value. Assigning a Value reuses the existing allocation or makes a new one if the box is
 * empty.
 */
#include "vok_core/json/boxed.hpp"

#include "vok_core/json/value.hpp"

namespace vok_core::json {

BoxedValue::BoxedValue(const Value& v) : v_(std::make_unique<Value>(v)) {}
BoxedValue::BoxedValue(Value&& v) : v_(std::make_unique<Value>(std::move(v))) {}
BoxedValue::BoxedValue(List list) : v_(std::make_unique<Value>(list)) {}
// An empty source gives an empty copy, as there is no value to duplicate.
BoxedValue::BoxedValue(const BoxedValue& other)
    : v_(other.v_ ? std::make_unique<Value>(*other.v_) : nullptr) {}
BoxedValue::BoxedValue(BoxedValue&& other) noexcept = default;
BoxedValue::~BoxedValue() = default;

BoxedValue& BoxedValue::operator=(const BoxedValue& other) {
  // Goes on to the Value overload below, which copies into the storage this box already has.
  if (this != &other) *this = *other;
  return *this;
}

BoxedValue& BoxedValue::operator=(BoxedValue&& other) noexcept {
  v_ = std::move(other.v_);
  return *this;
}

BoxedValue& BoxedValue::operator=(const Value& v) {
  if (v_) {
    *v_ = v;
  } else {
    v_ = std::make_unique<Value>(v);
  }
  return *this;
}

BoxedValue& BoxedValue::operator=(Value&& v) {
  if (v_) {
    *v_ = std::move(v);
  } else {
    v_ = std::make_unique<Value>(std::move(v));
  }
  return *this;
}

BoxedValue& BoxedValue::operator=(List list) {
  return *this = Value(list);
}

bool operator==(const BoxedValue& a, const BoxedValue& b) {
  return *a == *b;
}
bool operator==(const BoxedValue& a, const Value& b) {
  return *a == b;
}

const Value& BoxedValue::null_value() {
  static const Value kNull;
  return kNull;
}

void BoxedValue::make() {
  v_ = std::make_unique<Value>();
}

}  // namespace vok_core::json
