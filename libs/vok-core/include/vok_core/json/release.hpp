// Freeing a large JSON value without doubling it first. The library's own teardown of an
// array or object moves all of its elements into a second buffer of the same size (to avoid
// deep recursion), so dropping a value of four million numbers briefly holds twice its size.
// `release` frees the elements of every array and object from the last one back, so the
// memory only ever shrinks; the value is null afterwards. Its recursion goes as deep as the
// value is nested (the text reader allows 127 levels).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vok_core::json {

using Value = nlohmann::ordered_json;

void release(Value& value);

// Releases the value it holds when it goes out of scope, on every way out of a function.
class Released {
 public:
  explicit Released(Value& value) : value_(value) {}
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() { release(value_); }

 private:
  Value& value_;
};

}  // namespace vok_core::json
