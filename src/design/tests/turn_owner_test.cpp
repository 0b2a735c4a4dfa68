// The turn owner's stored form: keys in order, nulls for what is absent, missing keys read
// as absent, and the lease identity as a pair.
#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_design/core_source/turn_owner.hpp"
#include "vok_design/model/unique_json.hpp"

namespace design_turn_owner_test {

using vok_design::core_source::LeaseIdentity;
using vok_design::core_source::TurnOwner;

TEST(DesignTurnOwner, StoredForm) {
  // Writing always gives all four keys in this order, with the lease identity as an array of two
  // numbers.
  const TurnOwner full{7, 5, true, LeaseIdentity{1, 2}};
  EXPECT_EQ(*vok_core::json::to_text(full),
            R"({"pid":7,"start":5,"lease":true,"lease_identity":[1,2]})");
  EXPECT_EQ(*vok_core::json::to_text(TurnOwner{7, {}, false, {}}),
            R"({"pid":7,"start":null,"lease":false,"lease_identity":null})");

  // Reading is looser than writing about order and absence: keys may come in any order, and a
  // missing start or lease identity is taken as null. It is strict about the rest: an unknown key,
  // a missing pid, a negative pid or a pair of the wrong length is refused. An empty message marks
  // a row that must be read.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"pid":7,"start":5,"lease":true,"lease_identity":[1,2]})", ""},
      {R"({"lease_identity":[1,2],"lease":true,"start":5,"pid":7})", ""},
      {R"({"pid":7,"lease":false})", ""},
      {R"({"pid":7,"start":null,"lease":false,"lease_identity":null})", ""},
      {R"({"pid":7,"lease":true,"lease_identity":[1]})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"pid":7,"lease":true,"lease_identity":[1,2,3]})",
       "invalid length 3, expected a tuple of size 2"},
      {R"({"pid":7,"lease":true,"x":1})",
       "unknown field `x`, expected one of `pid`, `start`, `lease`, `lease_identity`"},
      {R"({"lease":true})", "missing field `pid`"},
      {R"({"pid":-1,"lease":true})", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& [text, expected] : cases) {
    auto owner = vok_design::model::read_strict<TurnOwner>(text);
    EXPECT_EQ(owner ? std::string() : owner.error().message(), expected) << text;
  }
  // Shows what the omitted keys became, which the table cannot, as it looks only at messages.
  auto partial = vok_design::model::read_strict<TurnOwner>(R"({"pid":7,"lease":false})");
  EXPECT_TRUE(partial->eq(TurnOwner{7, {}, false, {}}));
  // Equality reaches the second number of the lease identity, and an absent start differs from a
  // present one.
  EXPECT_FALSE(full.eq(TurnOwner{7, 5, true, LeaseIdentity{1, 3}}));
  EXPECT_FALSE(full.eq(TurnOwner{7, {}, true, LeaseIdentity{1, 2}}));
}

}  // namespace design_turn_owner_test
