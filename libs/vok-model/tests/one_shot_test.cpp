// The one-shot provider: every call opens its own vendor session and gives it up before
// the caller gets the reply.
#include <gtest/gtest.h>

#include "fake_session_backend.hpp"
#include "vok_model/session/one_shot.hpp"

namespace vok_model::session {
namespace {

using vok_test::FakeSessionBackend;

// One message serves all the tests, because the fake numbers its replies and session ids by itself
// and the tests tell calls apart by those.
const std::vector<Message> kMessages = {Message::user("hello")};

TEST(OneShot, EveryCallOpensAndDiscardsItsOwnVendorSession) {
  auto backend = std::make_shared<FakeSessionBackend>();
  const OneShot one(backend);
  // Both calls send the same input, so a difference between the replies comes from the session and
  // not from the request.
  const auto a = one.complete("sys", kMessages, {}, CancelToken::never());
  const auto b = one.complete("sys", kMessages, {}, CancelToken::never());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->text, "reply 1");
  EXPECT_EQ(b->text, "reply 2");
  // The whole log is compared, so order counts: "discard v1" has to stand before "open v2".
  // Keeping v1 for the second call, or discarding both at the end, would fail here.
  EXPECT_EQ(backend->log(),
            (std::vector<std::string>{"open v1", "discard v1", "open v2", "discard v2"}));
}

TEST(OneShot, AFailedOpenIsNotDiscarded) {
  auto backend = std::make_shared<FakeSessionBackend>();
  const OneShot one(backend);
  backend->fail_next(ProviderError::Overloaded{"claude", "busy"});
  const auto done = one.complete("sys", kMessages, {}, CancelToken::never());
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().get<ProviderError::Overloaded>());
  // A failed open yields no session id, so there is nothing to give up; an extra discard entry
  // would break this exact match.
  EXPECT_EQ(backend->log(), std::vector<std::string>{"open failed"});
}

TEST(OneShot, StreamingDeliversTheTextBeforeTheDiscard) {
  auto backend = std::make_shared<FakeSessionBackend>();
  const OneShot one(backend);
  std::vector<std::string> log_when_streamed;
  std::string streamed;
  const OnText on_text = [&](std::string_view t) {
    streamed += t;
    // Overwritten on each piece of text, so after the call it holds the log as it stood at the
    // last piece.
    log_when_streamed = backend->log();
  };
  ASSERT_TRUE(one.complete_streaming("sys", kMessages, {}, on_text, CancelToken::never()));
  EXPECT_EQ(streamed, "reply 1");
  EXPECT_TRUE(log_when_streamed.empty());  // streamed while the open ran
  EXPECT_EQ(backend->log(), (std::vector<std::string>{"open_streaming v1", "discard v1"}));
}

TEST(OneShot, AnUnusableVendorIdIsNotHandedBack) {
  auto backend = std::make_shared<FakeSessionBackend>();
  const OneShot one(backend);
  backend->next_vendor("../x");
  ASSERT_TRUE(one.complete("sys", kMessages, {}, CancelToken::never()));
  // The call still succeeds with its reply; what is left out is the discard, which would have
  // passed "../x" back to the back end.
  EXPECT_EQ(backend->log(), std::vector<std::string>{"open ../x"});
}

TEST(OneShot, ProviderAnswersAreTheBackEndsUnclamped) {
  const OneShot one(std::make_shared<FakeSessionBackend>());
  EXPECT_EQ(one.context_window(), 200000u);
  EXPECT_EQ(one.describe(), "Claude Code (sonnet)");
  EXPECT_EQ(one.model_id(), "claude:sonnet");
  EXPECT_EQ(one.connection_revision(), 0u);
  EXPECT_FALSE(one.generates_images());
  // The star unwraps the result, so this is a successful answer that holds a null pointer, not an
  // error.
  EXPECT_EQ(*one.for_conversation("chat/c1"), nullptr);
}

}  // namespace
}  // namespace vok_model::session
