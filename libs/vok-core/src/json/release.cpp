// Freeing a value element by element (release.hpp).
#include "vok_core/json/release.hpp"

#include <nlohmann/json.hpp>

namespace vok_core::json {

void release(Value& value) {
  if (value.is_array()) {
    auto& elements = value.get_ref<Value::array_t&>();
    while (!elements.empty()) {
      release(elements.back());
      elements.pop_back();
    }
  } else if (value.is_object()) {
    auto& members = value.get_ref<Value::object_t&>();
    while (!members.empty()) {
      release(members.back().second);
      members.pop_back();
    }
  }
  value = nullptr;
}

}  // namespace vok_core::json
