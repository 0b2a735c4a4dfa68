// The light name of the JSON value must be the value itself: a signature declared with it
// (the host's served interface) and a source that builds the value must mean one type, or
// their calls would not link.
#include <gtest/gtest.h>

#include <type_traits>

#include "vok_core/json/value.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_core/json/value_fwd.hpp"

namespace value_decl_probe {

static_assert(std::is_same_v<vok_core::json::Value, nlohmann::ordered_json>);

// Declared with the light name, as an interface declares it, and defined with the library's.
std::size_t members(const vok_core::json::Value& v);

std::size_t members(const nlohmann::ordered_json& v) {
  return v.size();
}

TEST(JsonValueDecl, NamesTheOrderedValue) {
  const nlohmann::ordered_json v = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(members(v), 2U);
  EXPECT_EQ(v.begin().key(), "b");  // the ordered value keeps its members' order
}

}  // namespace value_decl_probe
