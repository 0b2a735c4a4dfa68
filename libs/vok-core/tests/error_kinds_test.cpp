// The accessors every error type shares (vok_core::ErrorKinds), on the core's own error.
#include "vok_core/error_kinds.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vok_core/error.hpp"

namespace vok_core {
namespace {

// Exercises is, get, kind and visit on a CoreError, then Overloaded on a plain variant: asking for
// a kind the error does not hold gives false or a null pointer.
TEST(ErrorKinds, KindIsGetAndVisit) {
  const CoreError denied = CoreError::denied("files.rm", "read-only project");
  EXPECT_TRUE(denied.is<CoreError::Denied>());
  EXPECT_FALSE(denied.is<CoreError::NotFound>());
  ASSERT_NE(denied.get<CoreError::Denied>(), nullptr);
  EXPECT_EQ(denied.get<CoreError::Denied>()->reason, "read-only project");
  EXPECT_EQ(denied.get<CoreError::NotFound>(), nullptr);
  EXPECT_EQ(denied.kind().index(), 2u);

  // The generic lambda catches the kinds not named here. For NotFound and Denied the exact
  // non-template overloads win, so invalid_input is the one that ends as "other".
  const auto name = [](const CoreError& e) {
    return e.visit([](const CoreError::NotFound& n) { return "not found: " + n.what; },
                   [](const CoreError::Denied& d) { return "denied: " + d.action; },
                   [](const auto&) { return std::string("other"); });
  };
  EXPECT_EQ(name(denied), "denied: files.rm");
  EXPECT_EQ(name(CoreError::not_found("x")), "not found: x");
  EXPECT_EQ(name(CoreError::invalid_input("y")), "other");
}

TEST(ErrorKinds, OverloadedJoinsLambdas) {
  const std::variant<int, std::string> v = std::string("text");
  // The variant holds a string, so the second lambda runs and gives 2.
  EXPECT_EQ(std::visit(Overloaded{[](int) { return 1; }, [](const std::string&) { return 2; }}, v),
            2);
}

}  // namespace
}  // namespace vok_core
