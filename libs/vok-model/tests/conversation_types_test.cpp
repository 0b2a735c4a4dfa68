// The conversation vocabulary: utilities, message constructors, stored JSON forms,
// provider error texts and reachability, and the default streaming of a provider.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_model/provider.hpp"
#include "vok_model/provider_error_format.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_model/tool_names.hpp"
#include "vok_model/usage.hpp"
#include "vok_model/web_hit.hpp"

namespace vok_model {
namespace {

namespace json = vok_core::json;
using json::Value;

// Four characters make one token and a started group counts in full, so 5 characters give 2. The
// last case is four euro signs: 12 bytes would give 3 tokens, but 4 characters give 1.
TEST(TokenEstimate, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::uint32_t tokens;
  };
  const Case cases[] = {{"", 0},
                        {"abc", 1},
                        {"abcd", 1},
                        {"abcde", 2},
                        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 1}};
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text;
  // A quarter of the largest 64-bit count still does not fit in 32 bits, so the result stops at
  // the 32-bit maximum. Rounding up by adding 3 first would wrap the count to 2 and give 0.
  EXPECT_EQ(estimate_tokens_for_chars(~std::uint64_t{0}), 0xFFFFFFFFu);
}

// Dots become double underscores and back. Unmangling works from the left in pairs: in "a___b" the
// first two underscores become the dot and the third stays, while four underscores make two dots.
TEST(ToolNames, MangleAndUnmangle) {
  EXPECT_EQ(mangle_tool_name("files.read"), "files__read");
  EXPECT_EQ(mangle_tool_name("plain"), "plain");
  EXPECT_EQ(unmangle_tool_name("files__read"), "files.read");
  EXPECT_EQ(unmangle_tool_name("a___b"), "a._b");
  EXPECT_EQ(unmangle_tool_name("a____b"), "a..b");
}

// A tool result takes its id and name from the call it answers, which is what ties the two
// together in a conversation.
TEST(Message, ConstructorsCopyWhatTheySay) {
  const auto pic = Picture::from_bytes("image/png", "PNG");
  ToolCall call{"c1", "files.read", Value::object()};
  Message result = Message::tool_result(call, "done");
  EXPECT_EQ(result.role, Role::Tool);
  EXPECT_EQ(result.tool_call_id, "c1");
  EXPECT_EQ(result.name, "files.read");
  EXPECT_TRUE(result.pictures.empty());

  // Copying a message copies its list of pictures, but each picture points to the same bytes. The
  // test compares the pointers, as equal contents would not show the sharing.
  Message m = Message::user("hi").with_pictures({pic, pic});
  Message copy = m;
  EXPECT_EQ(copy.pictures[0].data.get(), pic.data.get());  // bytes shared, not copied
  // Setting pictures replaces the list and does not add to it: the two PNG entries give way to the
  // single JPEG.
  m = std::move(m).with_pictures({Picture::from_bytes("image/jpeg", "J")});
  ASSERT_EQ(m.pictures.size(), 1u);
  EXPECT_EQ(m.pictures[0].media_type, "image/jpeg");
}

// The writer puts out every key, and the reader is lenient about some things only: key order is
// free, unknown keys are skipped and the two cache counts may be absent.
TEST(UsageJson, WritesAllKeysAndReadsStrictCounts) {
  Usage u{1, 2, true, 3, 4};
  EXPECT_EQ(
      json::to_text(u).value(),
      R"({"prompt_tokens":1,"completion_tokens":2,"measured":true,"cached_tokens":3,"cache_write_tokens":4})");
  // The cache counts are missing here and read as 0, and "x" is ignored.
  auto r =
      json::from_text<Usage>(R"({"measured":false,"completion_tokens":5,"prompt_tokens":6,"x":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Usage{6, 5, false, 0, 0}));
  // Rejected in turn: no "measured" key, a negative count, 4294967296 (one more than 32 bits hold)
  // and a key given twice.
  for (std::string_view bad :
       {R"({"prompt_tokens":1,"completion_tokens":2})",
        R"({"prompt_tokens":-1,"completion_tokens":2,"measured":true})",
        R"({"prompt_tokens":4294967296,"completion_tokens":2,"measured":true})",
        R"({"prompt_tokens":1,"prompt_tokens":1,"completion_tokens":2,"measured":true})"})
    EXPECT_FALSE(json::from_text<Usage>(bad)) << bad;
}

// A missing "parameters" key is an error, but a null under that key is accepted and kept as a JSON
// null. Unknown keys such as "extra" are skipped.
TEST(ToolDefJson, KeysInOrderAllRequired) {
  ToolDef t{"files.read", "Read", Value::parse(R"({"type":"object"})")};
  EXPECT_EQ(json::to_text(t).value(),
            R"({"name":"files.read","description":"Read","parameters":{"type":"object"}})");
  EXPECT_FALSE(json::from_text<ToolDef>(R"({"name":"a","description":"b"})"));
  auto r =
      json::from_text<ToolDef>(R"({"name":"a","description":"b","parameters":null,"extra":1})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->parameters->is_null());
}

// A missing snippet reads as empty text, while a hit without its address is refused.
TEST(WebHitJson, SnippetOptionalUrlRequired) {
  auto r = json::from_text<WebHit>(R"({"title":"T","url":"https://x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->snippet, "");
  EXPECT_FALSE(json::from_text<WebHit>(R"({"title":"T","snippet":"s"})"));
}

// Each error must read the same through message(), a stream and fmt. Some texts, such as the
// out-of-credit one, are the bare sentence without the provider's name in front.
TEST(ProviderErrorText, EveryVariant) {
  using E = ProviderError;
  struct Case {
    ProviderError error;
    std::string text;
  };
  const Case cases[] = {
      {E::http({vok_net::http::TransportError::Stage::connect, false, false, "", "boom"}),
       "http: boom"},
      {E::api("mock", "bad"), "mock error: bad"},
      {E::Status{"anthropic", 529, "Overloaded",
                 std::chrono::nanoseconds(std::chrono::seconds(3)).count()},
       "anthropic returned 529: Overloaded"},
      {E::OutOfCredit{"openai", "Add credit."}, "Add credit."},
      {E::Retired{"anthropic", "claude-x"},
       "claude-x was retired by anthropic. Pick another model."},
      {E::Overloaded{"anthropic", "busy"}, "anthropic is overloaded: busy"},
      {E::Malformed{"openai", "x"}, "openai sent a malformed reply: x"},
      {E::Refused{"openai", "no"}, "openai refused the request: no"},
      {E::missing_credential("VOK_MOCK_SCRIPT"), "missing credential: VOK_MOCK_SCRIPT"},
      {E::json(json::Error::syntax("trailing characters")), "json: trailing characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    std::ostringstream printed;
    printed << c.error;
    EXPECT_EQ(printed.str(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  // The index points at the Status case, so a case added before it would shift it. The waiting
  // time is left out of the message and shows only in the debug form.
  EXPECT_NE(cases[2].error.debug().find("retry_after"), std::string::npos);
}

// Unreachable means that a remote host gave no answer: a connect failure that was not a refusal,
// or a time-out during the exchange. Loopback hosts never count, be it localhost, ::1 or another
// 127 address such as 127.5.0.1. A 503 or an overload came from a server that was reached, so
// neither counts.
TEST(ProviderErrorReach, OnlyRemoteConnectFailuresAreUnreachable) {
  using S = vok_net::http::TransportError::Stage;
  // Fills in the fixed detail "x", leaving the stage, the time-out flag, the refused flag and the
  // address to vary between cases.
  auto err = [](S stage, bool timeout, bool refused, std::string url) {
    return ProviderError::http({stage, timeout, refused, std::move(url), "x"});
  };
  struct Case {
    ProviderError error;
    bool unreachable;
  };
  const Case cases[] = {
      {err(S::connect, true, false, "https://api.example.com/v1"), true},
      {err(S::connect, true, false, "http://localhost:1/x"), false},
      {err(S::connect, true, false, "http://127.0.0.1:1/x"), false},
      {err(S::connect, true, false, "http://127.5.0.1/x"), false},
      {err(S::connect, true, false, "http://[::1]:8/x"), false},
      {err(S::connect, false, true, "https://api.example.com"),
       false},                                    // refused: something answered
      {err(S::connect, false, false, ""), true},  // no URL: not local
      {err(S::exchange, true, false, "https://api.example.com"), true},  // time-out while waiting
      {err(S::body, false, false, "https://api.example.com"), false},
      {ProviderError::Status{"x", 503, "d", std::nullopt}, false},
      {ProviderError::Overloaded{"x", "d"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.is_unreachable(), c.unreachable) << c.error.debug();
}

// Answers every call with the result it was built with and ignores the arguments. It leaves
// streaming, search, images and the other optional calls alone, so the test below runs the base
// class's own versions.
class FixedProvider final : public Provider {
 public:
  explicit FixedProvider(Result<Completion> r) : r_(std::move(r)) {}
  bool host_controls_tools() const override { return true; }
  Result<Completion> complete(std::string_view, std::span<const Message>, std::span<const ToolDef>,
                              const CancelToken&) const override {
    // Returns a copy, so the stored result stays whole for further calls.
    return r_;
  }
  std::string describe() const override { return "fixed m"; }
  std::string model_id() const override { return "m"; }

 private:
  Result<Completion> r_;
};

// All three providers write to the same list. A single "hello" at the end shows that the empty
// completion and the failed one never called back.
TEST(ProviderDefaults, StreamingCallsOnTextOnceWithWholeText) {
  std::vector<std::string> pieces;
  OnText on_text = [&](std::string_view p) { pieces.emplace_back(p); };
  auto token = CancelToken::never();
  FixedProvider some(Completion{"hello", {}, {}});
  ASSERT_TRUE(some.complete_streaming("", {}, {}, on_text, token));
  FixedProvider empty(Completion{});
  ASSERT_TRUE(empty.complete_streaming("", {}, {}, on_text, token));
  FixedProvider failing(std::unexpected(ProviderError::api("p", "d")));
  ASSERT_FALSE(failing.complete_streaming("", {}, {}, on_text, token));
  EXPECT_EQ(pieces, std::vector<std::string>{"hello"});

  // value() is reached only on success, so the null pointer is a regular answer meaning no
  // separate provider for the conversation.
  EXPECT_EQ(some.for_conversation("c").value(), nullptr);
  // The outer result succeeds and the inner value is empty. A caller can thus tell a provider that
  // does not search or draw from one that tried and failed.
  EXPECT_FALSE(some.web_search("q", 3, token).value());
  EXPECT_FALSE(some.generate_image("p", token).value());
  EXPECT_FALSE(some.generates_images());
  EXPECT_FALSE(some.reads_pictures());
  EXPECT_FALSE(some.context_window());
  EXPECT_EQ(some.connection_revision(), 0u);
}

}  // namespace
}  // namespace vok_model
