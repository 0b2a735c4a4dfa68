// The scripted mock: reading scripts, taking replies in order, usage estimates and the
// word-by-word streaming with its delay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "vok_model/build_provider.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_test/env_guard.hpp"

using vok_test::EnvGuard;

namespace vok_model::mock {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps test runs side by side from writing to the same file. The
// stream is a temporary, so the file is flushed and closed before the path is returned. Binary
// mode keeps bytes such as 0xff as they are. The caller removes the file.
fs::path write_script(const std::string& name, std::string_view text) {
  const fs::path p = fs::temp_directory_path() / (name + std::to_string(::getpid()) + ".json");
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one. A script that cannot be read gives null after the failure is reported, so callers pass only
// scripts they expect to be readable.
std::unique_ptr<MockProvider> load(std::string_view text, bool rules = false) {
  auto p = MockProvider::from_script_text(text, kDefaultDelay, rules);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? std::move(*p) : nullptr;
}

// Each call takes the next step, and once they run out every further call here gets the same
// closing text. An unknown key such as "note" is passed over.
TEST(MockProvider, StepsBecomeCompletionsInOrderThenFinished) {
  auto mock = load(R"( [ {"content":"one","note":"ignored"},
      {"tool_calls":[{"name":"files.read"},{"name":"web.fetch","arguments":{"url":"u"}}]},
      {} ] )");
  auto token = CancelToken::never();
  auto a = mock->complete("", {}, {}, token).value();
  EXPECT_EQ(a.text, "one");
  auto b = mock->complete("", {}, {}, token).value();
  ASSERT_EQ(b.tool_calls.size(), 2u);
  // The id is made of the step's place in the script and the call's place in the step, both from
  // zero. This is the second step, so its two calls are mock_1_0 and mock_1_1.
  EXPECT_EQ(b.tool_calls[0].id, "mock_1_0");
  EXPECT_EQ(b.tool_calls[0].name, "files.read");
  // Arguments left out of the script arrive as a JSON null, not as a missing value.
  EXPECT_TRUE(b.tool_calls[0].arguments->is_null());
  EXPECT_EQ(b.tool_calls[1].id, "mock_1_1");
  EXPECT_EQ((*b.tool_calls[1].arguments)["url"], "u");
  auto c = mock->complete("", {}, {}, token).value();
  EXPECT_EQ(c.text, "");
  EXPECT_EQ(c.usage.completion_tokens, 1u);  // at least one
  auto d = mock->complete("", {}, {}, token).value();
  EXPECT_EQ(d.text, "(the mock script is finished)");
  // The closing text has 29 characters; a quarter of that is 7.25, rounded up to 8.
  EXPECT_EQ(d.usage.completion_tokens, 8u);
  EXPECT_TRUE(d.usage.measured);
  EXPECT_EQ(mock->describe(), "mock mock-script");
  EXPECT_EQ(mock->model_id(), "mock-script");
}

// Without answering rules "when" is a key like any other: skipped, its step queued in its
// place, and the script runs dry.
TEST(MockProvider, WhenIsSkippedWithoutRules) {
  // The second step's "when" is a number, which would be the wrong type for a rule. It is accepted
  // here because the value is not looked at without rules.
  auto mock = load(R"([{"content":"a","when":{"words":["x"]}},
                       {"content":"b","when":5},
                       {"content":"c","when":{"after_tool":true}}])");
  auto token = CancelToken::never();
  std::vector<std::string> answers;
  // Five calls against three steps, so the last two show that the steps do not start again in this
  // mode.
  for (int i = 0; i < 5; ++i)
    answers.push_back(mock->complete("", {{Message::user("x")}}, {}, token).value().text);
  EXPECT_EQ(answers, (std::vector<std::string>{"a", "b", "c", "(the mock script is finished)",
                                               "(the mock script is finished)"}));
  // Made by name, the mock answers by rules only when VOK_MOCK_RULES is "1".
  struct Case {
    std::optional<std::string> value;
    bool rules;
  };
  // Only the exact text "1" turns the rules on. "yes" and the empty value count as off, the same
  // as an unset variable.
  for (const Case& c : {Case{std::nullopt, false}, Case{"1", true}, Case{"0", false},
                        Case{"yes", false}, Case{"", false}}) {
    EnvGuard env;
    if (c.value)
      env.set("VOK_MOCK_RULES", *c.value);
    else
      env.unset("VOK_MOCK_RULES");
    EXPECT_EQ(ProviderSettings::from_env().mock_rules, c.rules) << c.value.value_or("<unset>");
  }
}

// With answering rules on, rules answer by what was asked or after a tool's result; the
// steps of a script with rules start again when they run out.
TEST(MockProvider, RulesAnswerByTheMessagesAndTheStepsNeverRunDry) {
  // The first two entries carry a "when" and act as rules; the last two are ordinary steps that
  // wait in a queue. A call is checked against the rules first and takes a step from the queue
  // only if none fits.
  auto mock = load(R"([
      {"content":"noting it","tool_calls":[{"name":"memory.suggest"}],
       "when":{"words":["Remember","keep in mind"]}},
      {"content":"done after the tool","when":{"after_tool":true}},
      {"content":"first"}, {"content":"second"} ])",
                   true);
  auto token = CancelToken::never();
  const auto ask = [&](std::vector<Message> messages) {
    return mock->complete("", messages, {}, token).value();
  };
  const Message hello = Message::user("Hello");
  EXPECT_EQ(ask({hello}).text, "first");
  EXPECT_EQ(ask({hello}).text, "second");
  EXPECT_EQ(ask({hello}).text, "first");  // again from the start
  // The last user message decides here, although the conversation starts with "Hello", and letter
  // case does not matter: "REMEMBER" fits the rule's "Remember".
  const auto noted = ask({hello, Message::assistant("first"), Message::user("Please REMEMBER x")});
  EXPECT_EQ(noted.text, "noting it");
  ASSERT_EQ(noted.tool_calls.size(), 1u);
  // A rule's calls are numbered by its place in the script as well. It is the first entry, hence
  // mock_0_0.
  EXPECT_EQ(noted.tool_calls[0].id, "mock_0_0");
  const Message result = Message::tool_result(noted.tool_calls[0], "saved");
  // The text still contains "remember", and that rule stands first in the script, yet the tool's
  // result comes last and wins. Otherwise the mock would ask for the same tool again and again.
  EXPECT_EQ(ask({Message::user("Please remember x"), result}).text, "done after the tool");
  EXPECT_EQ(ask({Message::user("you KEEP IN MIND this")}).text, "noting it");
  // The request is the last paragraph of the first message: context before it is not.
  EXPECT_EQ(ask({Message::user("Earlier: remember x\n\nHello"), Message::user("remember")}).text,
            "second");
  // A single line break does not end a paragraph, so "TASK:" and the line below it are read
  // together and the word is found.
  EXPECT_EQ(ask({Message::user("Earlier: hi\n\nTASK:\nremember this")}).text, "noting it");
  // The queue gave "first", "second", "first" and then "second", with rule answers in between. It
  // is back at the start now, which it would not be if a rule had used up a step.
  EXPECT_EQ(ask({hello}).text, "first") << "a rule takes no step";
}

// Without an image the request succeeds with an empty answer instead of an error, so a caller has
// to check both layers before using the image.
TEST(MockProvider, MakesImagesOnlyOnceGivenOne) {
  auto mock = load("[]");
  const auto token = CancelToken::never();
  EXPECT_FALSE(mock->generates_images());
  const auto none = mock->generate_image("a cat", token);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Giving the mock an image also changes what it says it can do. The image is kept and not used
  // up, unlike the steps of a script.
  mock->answer_images_for_testing(GeneratedImage{"image/png", std::string("\x89PNG", 4)});
  EXPECT_TRUE(mock->generates_images());
  for (int i = 0; i < 2; ++i) {  // every call answers the same image
    const auto image = mock->generate_image("a cat", token);
    ASSERT_TRUE(image && image->has_value());
    EXPECT_EQ((*image)->media_type, "image/png");
    EXPECT_EQ((*image)->data, std::string("\x89PNG", 4));
  }
}

// Characters are counted, not bytes. The four symbols take 12 bytes but count as 4, so with the
// messages' 8 and 2 the sum is 14, and 14 / 4 rounds up to 4. Counting bytes would give 22 and
// therefore 6 tokens.
TEST(MockProvider, PromptEstimateCountsSystemAndMessageCharacters) {
  auto mock = load("[]");
  std::vector<Message> messages{Message::user("abcdefgh"), Message::user("ab")};
  auto token = CancelToken::never();
  // 4 three-byte characters in the system prompt + 10 characters = 14 -> 4 tokens.
  auto c = mock->complete("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", messages, {}, token)
               .value();
  EXPECT_EQ(c.usage.prompt_tokens, 4u);
  auto only_system =
      load("[]")
          ->complete("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", {}, {}, token)
          .value();
  EXPECT_EQ(only_system.usage.prompt_tokens, 1u);
}

// In order: a call without a name, an object where the list of steps belongs, a second document
// after the first, a key given twice, and content of the wrong type. All are found while reading
// the script, before any call is made.
TEST(MockProvider, BadScriptsAreJsonErrors) {
  for (std::string_view bad :
       {R"([{"tool_calls":[{"arguments":1}]}])", R"({"content":"x"})", "[] []",
        R"([{"content":"a","content":"b"}])", R"([{"content":5}])"}) {
    auto p = MockProvider::from_script_text(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_TRUE(p.error().get<ProviderError::Json>()) << bad;
    EXPECT_TRUE(p.error().message().starts_with("json: ")) << p.error().message();
  }
}

// A step, a call and a rule are objects: an array of their values in their place is a value
// of the wrong type.
TEST(MockProvider, ARecordGivenAsAnArrayIsRefused) {
  struct Case {
    std::string_view script;
    bool rules;
    std::string error;
  };
  // The messages are compared in full, so the wording is part of what is tested. The same script
  // fails alike with and without rules; the last case needs rules on, since "when" is otherwise
  // not read as a rule.
  const Case cases[] = {
      {R"([["x", []]])", false, "json: invalid type: sequence, expected struct Step"},
      {R"([["x", []]])", true, "json: invalid type: sequence, expected struct Step"},
      {R"([{"tool_calls":[["files.read", null]]}])", false,
       "json: invalid type: sequence, expected struct Call"},
      {R"([{"content":"x","when":[["hi"], false]}])", true,
       "json: invalid type: sequence, expected struct When"},
  };
  for (const Case& c : cases) {
    auto p = MockProvider::from_script_text(c.script, kDefaultDelay, c.rules);
    // Asking a successful result for its error would not be valid, so this case is reported and
    // skipped while the remaining ones still run.
    if (p) {
      ADD_FAILURE() << c.script << " was read";
      continue;
    }
    EXPECT_EQ(p.error().message(), c.error) << c.script;
  }
}

// Keys a step or a call does not know are passed over; any key given twice makes the script
// unreadable, one it does not know included, before the first call.
TEST(MockProvider, AKeyGivenTwiceMakesTheScriptUnreadable) {
  struct Case {
    std::string_view script;
    bool rules;
    std::string error;  // empty: read
  };
  // Keys are compared within one object only. The last script uses "note" in a step, in that
  // step's call and in the next step, and is read without complaint. The one before it shows that
  // a repeated "when" is refused even where its value is ignored.
  const Case cases[] = {
      {R"([{"content":"a","content":"b"}])", false, "json: duplicate field `content`"},
      {R"([{"note":1,"note":2,"content":"x"}])", false, "json: duplicate field `note`"},
      {R"([{"tool_calls":[{"name":"a","name":"b"}]}])", false, "json: duplicate field `name`"},
      {R"([{"tool_calls":[{"name":"a","note":1,"note":2}]}])", false,
       "json: duplicate field `note`"},
      {R"([{"when":{"words":["hi"],"note":1,"note":2},"content":"x"}])", true,
       "json: duplicate field `note`"},
      {R"([{"when":1,"when":2,"content":"x"}])", false, "json: duplicate field `when`"},
      {R"([{"note":1,"content":"x","tool_calls":[{"name":"a","note":1}]},{"note":2}])", false, ""},
  };
  for (const Case& c : cases) {
    auto p = MockProvider::from_script_text(c.script, kDefaultDelay, c.rules);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.script << ": " << p.error().message();
      EXPECT_EQ((*p)->complete("", {}, {}, CancelToken::never()).value().text, "x") << c.script;
      continue;
    }
    if (p) {
      ADD_FAILURE() << c.script << " was read";
      continue;
    }
    EXPECT_TRUE(p.error().get<ProviderError::Json>()) << c.script;
    EXPECT_EQ(p.error().message(), c.error) << c.script;
  }
}

// Failing to read the file is an Api error, while a script that is read but badly formed is a Json
// error. A missing file and a file that is not valid UTF-8 both belong to the first kind: the byte
// 0xff cannot occur in UTF-8.
TEST(MockProvider, UnreadableFileIsApiErrorNamingThePath) {
  auto p = MockProvider::create({.script = "/nonexistent/script.json"});
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("mock error: reading /nonexistent/script.json: "))
      << p.error().message();
  const auto bad = write_script("latin1", "[\"\xff\"]");
  auto q = MockProvider::create({.script = bad});
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().get<ProviderError::Api>());
  fs::remove(bad);
}

// Each blank stays at the end of its piece, so joining the pieces gives the text back exactly. Two
// blanks make two pieces, a blank at the end adds no empty piece, and an empty text gives none.
TEST(MockProvider, PiecesEndAfterEachBlank) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(MockProvider::pieces("one two three"), (V{"one ", "two ", "three"}));
  EXPECT_EQ(MockProvider::pieces("end "), (V{"end "}));
  EXPECT_EQ(MockProvider::pieces("  "), (V{" ", " "}));
  EXPECT_EQ(MockProvider::pieces(""), V{});
}

TEST(ProviderSettings, MockDelayFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    int ms;
  };
  // A leading plus is accepted. A minus, a lone plus, letters, an empty value and a number too
  // large to hold all fall back to the 15 ms used when the variable is unset.
  const Case cases[] = {{std::nullopt, 15}, {"0", 0}, {"abc", 15}, {"-5", 15},
                        {"+20", 20},        {"", 15}, {"+", 15},   {"99999999999999999999", 15}};
  for (const auto& c : cases) {
    EnvGuard env;
    if (c.value)
      env.set("VOK_MOCK_DELAY_MS", *c.value);
    else
      env.unset("VOK_MOCK_DELAY_MS");
    EXPECT_EQ(ProviderSettings::from_env().mock_delay.count(), c.ms) << c.value.value_or("<unset>");
  }
}

// Covers a stream that runs to its end and one that is cancelled from inside its own callback.
TEST(MockProvider, StreamingDeliversPiecesAfterTheDelayAndStopsOnCancel) {
  auto mock = MockProvider::from_script_text(R"([{"content":"a b c"},{"content":"x y z"}])",
                                             std::chrono::milliseconds(20))
                  .value();
  std::vector<std::string> pieces;
  const auto start = std::chrono::steady_clock::now();
  auto c = mock->complete_streaming(
      "", {}, {}, [&](std::string_view p) { pieces.emplace_back(p); }, CancelToken::never());
  ASSERT_TRUE(c);
  // Three pieces at 20 ms each take at least 60 ms, so the delay applies to the first piece as
  // well. Only the lower bound is checked, because a loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  EXPECT_EQ(pieces, (std::vector<std::string>{"a ", "b ", "c"}));
  EXPECT_EQ(c->text, "a b c");

  // The callback cancels on the first piece it gets. The stream must then end with the cancelled
  // error and not return the text as a completed reply.
  CancelToken token;
  auto r = mock->complete_streaming(
      "", {}, {}, [&](std::string_view) { token.cancel(); }, token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

// Eight threads with eight calls each make 64 calls for 64 steps with different texts. If two
// calls took the same step, the set would end up with fewer than 64 entries.
TEST(MockProvider, ConcurrentCallsTakeDistinctSteps) {
  std::string script = "[";
  // The comma goes before every entry but the first. The doubled braces are how the format string
  // writes the single braces of the JSON object.
  for (int i = 0; i < 64; ++i) script += (i ? "," : "") + fmt::format(R"({{"content":"{}"}})", i);
  script += "]";
  auto mock = load(script);
  std::vector<std::thread> threads;
  std::mutex m;
  std::set<std::string> seen;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        auto c = mock->complete("", {}, {}, CancelToken::never()).value();
        // The lock covers only the set of answers. The calls themselves run outside it, so they
        // can overlap, which is what the test is about.
        std::lock_guard lock(m);
        seen.insert(c.text);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 64u);
}

// Goes through the variable's states in turn: unset, not valid Unicode, empty, naming a file that
// is not there, and naming a good script. The first two count as a missing credential; the next
// two are failures to read.
TEST(BuildProvider, MockFromScriptVariable) {
  EnvGuard env;
  env.unset("VOK_MOCK_SCRIPT");
  auto missing = build("mock", "anything");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing credential: VOK_MOCK_SCRIPT");
  EXPECT_TRUE(missing.error().get<ProviderError::MissingCredential>());
  // A value that is not valid Unicode is no value.
  env.set("VOK_MOCK_SCRIPT", "/tmp/\xff.json");
  EXPECT_EQ(build("mock", std::nullopt).error().message(), "missing credential: VOK_MOCK_SCRIPT");
  // An empty value is a path, and reading it fails.
  env.set("VOK_MOCK_SCRIPT", "");
  EXPECT_EQ(build("mock", std::nullopt).error().message(),
            "mock error: reading : No such file or directory");
  // A script that is not there names its path.
  env.set("VOK_MOCK_SCRIPT", "/nonexistent/script.json");
  EXPECT_EQ(build("mock", std::nullopt).error().message(),
            "mock error: reading /nonexistent/script.json: No such file or directory");
  // From here on the script exists, so building succeeds and the first call answers from it.
  const auto path = write_script("script", R"([{"content":"hi"}])");
  env.set("VOK_MOCK_SCRIPT", path.string());
  auto p = build("mock", std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->complete("", {}, {}, CancelToken::never())->text, "hi");
  // The delay is read when a provider is built, so the check below builds a new one instead of
  // asking the one made before the variable was set.
  env.set("VOK_MOCK_DELAY_MS", "+20");
  // The cast is needed because delay() is asked of the mock type, while build() hands back the
  // general provider. The new provider lives until the end of this statement, long enough for the
  // call.
  EXPECT_EQ(static_cast<const MockProvider&>(*build("mock", std::nullopt).value()).delay().count(),
            20);
  fs::remove(path);
}

}  // namespace
}  // namespace vok_model::mock
