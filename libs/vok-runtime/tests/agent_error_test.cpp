// The texts and causes of the agent layer's error.
#include "vok_runtime/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vok_runtime {
namespace {

TEST(AgentError, ShowsItsTextAndCause) {
  struct Case {
    AgentError error;
    std::string text;
    std::optional<std::string> source;
  };
  const vok_os::IoError io = vok_os::IoError::from_errno(ENOSPC);
  const Case cases[] = {
      {AgentError::plugin("no plugin named `x`"), "no plugin named `x`", std::nullopt},
      {AgentError::plugin(""), "", std::nullopt},
      {AgentError(io), "io: No space left on device (os error 28)",
       "No space left on device (os error 28)"},
      {AgentError(vok_core::json::Error::data("missing field `id`")), "json: missing field `id`",
       "missing field `id`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.source(), c.source) << c.text;
  }
  EXPECT_TRUE(AgentError(io).is<AgentError::Io>());
  EXPECT_EQ(AgentError::plugin("p").get<AgentError::Plugin>()->text, "p");
}

}  // namespace
}  // namespace vok_runtime
