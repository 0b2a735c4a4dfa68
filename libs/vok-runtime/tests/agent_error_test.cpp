// The texts and causes of the agent layer's error.
#include "vok_runtime/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "vok_model/provider_error.hpp"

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
      {AgentError::not_allowed(""), "", std::nullopt},
      {AgentError::not_allowed("call budget exhausted"), "call budget exhausted", std::nullopt},
      {AgentError(AgentError::MemoryChanged{}),
       "project memory changed while waiting for the model; continue to use the current "
       "correction",
       std::nullopt},
      {AgentError(AgentError::UnknownAction{"files.nuke"}), "unknown action: files.nuke",
       std::nullopt},
      {AgentError(AgentError::ProjectNotFound{"p1"}), "project not found: p1", std::nullopt},
      {AgentError(AgentError::ProjectScopeMismatch{}),
       "the tool view belongs to a different project", std::nullopt},
      {AgentError(AgentError::ArtifactNotFound{"art:x"}), "artifact not found: art:x",
       std::nullopt},
      {AgentError(vok_store::StoreError::memory("too many memories")),
       "store: memory: too many memories", "memory: too many memories"},
      {AgentError(vok_tools::AdapterError(vok_tools::AdapterError::UnknownAction{"web.nope"})),
       "adapter: unknown action: web.nope", "unknown action: web.nope"},
      {AgentError(AgentError::StaleExecutionMode{}), "the execution mode changed in another window",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.source(), c.source) << c.text;
  }
  EXPECT_TRUE(AgentError(io).is<AgentError::Io>());
  EXPECT_TRUE(AgentError(vok_store::StoreError::memory("m")).is<AgentError::Store>());
  EXPECT_EQ(AgentError::plugin("p").get<AgentError::Plugin>()->text, "p");
}

TEST(AgentError, FromAModelProviderError) {
  using vok_model::ProviderError;
  const AgentError credit =
      AgentError::model(ProviderError::OutOfCredit{"openai", "You exceeded your current quota."});
  EXPECT_EQ(credit.message(), "You exceeded your current quota.");
  ASSERT_TRUE(credit.is<AgentError::OutOfCredit>());
  EXPECT_EQ(credit.get<AgentError::OutOfCredit>()->provider, "openai");

  const AgentError unusable =
      AgentError::model(ProviderError::Malformed{"anthropic", "no content blocks"});
  EXPECT_EQ(unusable.message(), "the model's reply could not be used: no content blocks");
  ASSERT_TRUE(unusable.is<AgentError::UnusableReply>());
  EXPECT_EQ(unusable.get<AgentError::UnusableReply>()->provider, "anthropic");

  const AgentError status =
      AgentError::model(ProviderError::Status{"openai", 500, "internal error", std::nullopt});
  EXPECT_EQ(status.message(), "provider: openai returned 500: internal error");
  EXPECT_EQ(status.source(), std::nullopt);
  // The wrapped error keeps its type, so a caller above can still ask it.
  ASSERT_TRUE(status.is<AgentError::Provider>());
  EXPECT_EQ(status.get<AgentError::Provider>()->error.get<ProviderError::Status>()->status, 500);

  // Converted without `model`, every provider error is Provider, kept whole.
  const AgentError wrapped = ProviderError(ProviderError::OutOfCredit{"openai", "quota"});
  ASSERT_TRUE(wrapped.is<AgentError::Provider>());
  EXPECT_TRUE(wrapped.get<AgentError::Provider>()->error.get<ProviderError::OutOfCredit>());
  EXPECT_TRUE(
      AgentError(ProviderError::cancelled()).get<AgentError::Provider>()->error.is_cancelled());
}

// Every error type shares the accessors of vok_core::ErrorKinds: visiting names the kind.
TEST(AgentError, VisitTakesTheKind) {
  const AgentError e = AgentError::not_allowed("no");
  EXPECT_EQ(e.visit([](const AgentError::NotAllowed& n) { return n.text; },
                    [](const auto&) { return std::string("other"); }),
            "no");
  EXPECT_EQ(AgentError(AgentError::MemoryChanged{})
                .visit([](const AgentError::NotAllowed& n) { return n.text; },
                       [](const auto&) { return std::string("other"); }),
            "other");
}

}  // namespace
}  // namespace vok_runtime
