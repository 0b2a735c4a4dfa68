// json::to_value: the JSON value of anything the record codec writes, built by the value
// writer with the same members in the same order as its text. Apart from codec.hpp because
// its result holds a complete value, which takes the whole JSON library (value.hpp); the
// codec itself only names the value.
#pragma once

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/json/writer.hpp"

namespace vok_core::json {

template <class T>
Result<Value> to_value(const T& v, InvalidUtf8 invalid = InvalidUtf8::refuse) {
  ValueWriter w(invalid);
  VOK_TRY(Codec<T>::write(w, v));
  return w.take();
}

}  // namespace vok_core::json
