// Request bodies of the Anthropic, chat-completions and Ollama adapters, the adapters'
// answers that need no network, OpenCode Go binding, and construction by name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "anthropic/wire.hpp"
#include "ollama/wire.hpp"
#include "openai/wire.hpp"
#include "opencode_go/session.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_model/anthropic/anthropic.hpp"
#include "vok_model/build_provider.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_model/ollama/ollama.hpp"
#include "vok_model/openai/openai.hpp"
#include "vok_model/opencode_go/opencode_go.hpp"
#include "vok_os/env.hpp"
#include "vok_test/env_guard.hpp"

using vok_test::EnvGuard;

namespace vok_model {
namespace {

using Value = nlohmann::ordered_json;
namespace json = vok_core::json;

Value J(std::string_view text) {
  return json::parse(text).value();
}

Message assistant(std::string text, std::vector<ToolCall> calls) {
  Message m;
  m.role = Role::Assistant;
  m.content = std::move(text);
  m.tool_calls = std::move(calls);
  return m;
}
// A system message inside the conversation, as distinct from the system text that the body
// functions take as their own argument.
Message system_msg(std::string text) {
  Message m;
  m.role = Role::System;
  m.content = std::move(text);
  return m;
}

// The bytes need not form a real image, since the adapters just encode them. The base64 of "abc"
// is "YWJj", which the expected bodies contain.
const Picture kPic = Picture::from_bytes("image/png", "abc");

// Builds an adapter for answers that need no network, so base and key are dummies. A name other
// than "openai" makes it a named endpoint, which changes its model id and its answer about image
// generation.
openai::OpenAi openai_adapter(std::string model, std::string name = "openai") {
  return openai::OpenAi::create(
      {.base = "b", .model = std::move(model), .key = "k", .name = std::move(name)});
}

TEST(AnthropicBody, LayoutAndCacheMarks) {
  const resilience::HttpConfig config;
  const ToolDef tool{"files.read", "Read", J(R"({"type":"object"})")};
  const ToolCall c1{"t1", "files.read", J(R"({"p":1})")};
  const ToolCall c2{"t2", "web.fetch", J("{}")};
  // The two tool results are separate messages here but must come out as blocks of one user
  // message, after the assistant message that made both calls.
  const std::vector<Message> msgs{Message::user("hi"), assistant("ok", {c1, c2}),
                                  Message::tool_result(c1, "r1"), Message::tool_result(c2, "r2")};
  // Cache marks go on the system text, the last tool and one message block, here the result before
  // the last one. An empty system text is still sent. A dot in a tool name becomes two
  // underscores, so "files.read" is sent as "files__read".
  EXPECT_EQ(
      json::dump(anthropic::body("claude-x", config, "", msgs, std::span(&tool, 1), false)),
      R"({"model":"claude-x","max_tokens":8192,"system":[{"type":"text","text":"","cache_control":{"type":"ephemeral"}}],"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"hi"}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"t1","name":"files__read","input":{"p":1}},{"type":"tool_use","id":"t2","name":"web__fetch","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1","cache_control":{"type":"ephemeral"}},{"type":"tool_result","tool_use_id":"t2","content":"r2"}]}],)"
      R"("tools":[{"name":"files__read","description":"Read","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}}],"stream":false})");
}

TEST(AnthropicBody, MessagesMergePicturesAndEdgeCases) {
  const resilience::HttpConfig config{.max_output_tokens = 64000};
  // An empty text beside a picture adds no text block; just the image is written.
  Message empty_pic = Message::user("").with_pictures({kPic});
  Message tool_pic;
  // A tool message made without a call has an empty id. With a picture its content turns from a
  // string into a list, which keeps the empty text block.
  tool_pic.role = Role::Tool;
  tool_pic.pictures = {kPic};
  // The first message has neither text nor pictures and leaves no block. The system note becomes
  // an ordinary text block on the user side.
  const std::vector<Message> msgs{Message::user(""), system_msg("note"), empty_pic, tool_pic};
  const Value b = anthropic::body("m", config, "sys", msgs, {}, true);
  EXPECT_EQ(b["max_tokens"], 64000);
  // With no tools given the key is still written, as an empty array.
  EXPECT_EQ(b["tools"], Value::array());
  EXPECT_EQ(b["stream"], true);
  ASSERT_EQ(b["messages"].size(), 1u);  // all user-side: merged into one message
  EXPECT_EQ(
      json::dump(b["messages"][0]["content"]),
      R"([{"type":"text","text":"note"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"YWJj"},"cache_control":{"type":"ephemeral"}},)"
      R"({"type":"tool_result","tool_use_id":"","content":[{"type":"text","text":""},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"YWJj"}}]}])");
  // With a single message there is no earlier one to mark, so its block has no cache mark.
  const std::vector<Message> one{Message::user("x")};
  EXPECT_FALSE(
      anthropic::body("m", config, "", one, {}, false)["messages"][0]["content"][0].contains(
          "cache_control"));
}

TEST(AnthropicConstruction, KeyAndBaseFromEnvironment) {
  EnvGuard env;
  // A key of blanks counts as missing.
  env.set("ANTHROPIC_API_KEY", "  ").unset("ANTHROPIC_BASE_URL");
  auto missing = build("anthropic", "m");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing credential: ANTHROPIC_API_KEY");
  env.set("ANTHROPIC_API_KEY", "sk").set("ANTHROPIC_BASE_URL", "http://h/");
  const auto built = build("anthropic", "m").value();
  const auto& a = static_cast<const anthropic::Anthropic&>(*built);
  // The base address is kept as given, with its closing slash.
  EXPECT_EQ(a.base(), "http://h/");
  // create() takes its settings from the config alone. ANTHROPIC_BASE_URL is still set here, yet
  // the built-in address is used.
  EXPECT_EQ(anthropic::Anthropic::create({.key = "k", .model = "m"}).base(),
            "https://api.anthropic.com/v1");
  EXPECT_EQ(a.describe(), "anthropic m");
  EXPECT_EQ(a.model_id(), "m");
  EXPECT_EQ(a.context_window(), 200000u);
  EXPECT_TRUE(a.reads_pictures());
}

TEST(OpenAiWire, BodyAndMessages) {
  const ToolCall call{"c1", "files.read", J(R"({"p":"x"})")};
  Message tool_result = Message::tool_result(call, "r").with_pictures({kPic});
  // With no call behind it, this message has no id and no tool name. The id is sent empty, and the
  // text beside its picture speaks of "the last result" instead of naming a tool.
  Message no_id;
  no_id.role = Role::Tool;
  no_id.content = "r2";
  no_id.pictures = {kPic};
  // Covers each shape in one conversation. An assistant message with calls is sent with null
  // content, so "ignored" must not appear. A tool message carries text alone, so its picture
  // follows in a user message of its own.
  const std::vector<Message> msgs{Message::user("").with_pictures({kPic}),
                                  assistant("ignored", {call}), tool_result, no_id};
  const Value b = openai::body("gpt-4o", {}, "", msgs, {}, false);
  const std::string pic =
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,YWJj"}})";
  // The arguments of a call are a string holding JSON, hence the escaped quotes. Without a set
  // output limit no "max_tokens" is written.
  EXPECT_EQ(
      json::dump(b),
      R"({"model":"gpt-4o","messages":[{"role":"system","content":""},)"
      R"({"role":"user","content":[{"type":"text","text":""},)" +
          pic +
          R"(]},)"
          R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"files__read","arguments":"{\"p\":\"x\"}"}}]},)"
          R"({"role":"tool","tool_call_id":"c1","content":"r"},)"
          R"({"role":"user","content":[{"type":"text","text":"The picture from files.read:"},)" +
          pic +
          R"(]},)"
          R"({"role":"tool","tool_call_id":"","content":"r2"},)"
          R"({"role":"user","content":[{"type":"text","text":"The picture from the last result:"},)" +
          pic +
          R"(]}],)"
          R"("tools":[],"temperature":0.1})");
  const ToolDef tool{"a.b", "d", J("{}")};
  // A set limit is written as "max_tokens", and streaming adds both the flag and the request for
  // usage figures.
  const Value s = openai::body("m", {.max_output_tokens = 100}, "s", {}, std::span(&tool, 1), true);
  EXPECT_EQ(
      json::dump(s),
      R"({"model":"m","messages":[{"role":"system","content":"s"}],"tools":[{"type":"function","function":{"name":"a__b","description":"d","parameters":{}}}],)"
      R"("temperature":0.1,"max_tokens":100,"stream":true,"stream_options":{"include_usage":true}})");
}

TEST(OpenAiAnswers, WindowImagesAndIdentity) {
  struct Win {
    std::string model;
    std::optional<std::uint32_t> window;
  };
  // Names are matched regardless of case and by how they begin. "gpt-4-turbo-x" is known by its
  // beginning although plain "gpt-4" is not, and a bare "o" matches no family. An unknown model
  // gives no window instead of a guess.
  for (const auto& w : std::vector<Win>{{"GPT-4O-MINI", 128000},
                                        {"gpt-4", std::nullopt},
                                        {"gpt-4.1-nano", 1000000},
                                        {"gpt-5-pro", 272000},
                                        {"o3-mini", 200000},
                                        {"o", std::nullopt},
                                        {"", std::nullopt},
                                        {"gpt-4-turbo-x", 128000}})
    EXPECT_EQ(openai::openai_window(w.model), w.window) << w.model;
  struct Img {
    std::string model;
    bool images;
  };
  // The version is compared as a number, not as text: 10 counts as later than 5, although "10"
  // sorts before "5". 4.1 is too low, and "gpt-" has no number to read. A leading plus sign is
  // accepted.
  for (const auto& i : std::vector<Img>{{"gpt-5", true},
                                        {"gpt-10-mini", true},
                                        {"gpt-4o", false},
                                        {"gpt-4.1", false},
                                        {"gpt-", false},
                                        {"GPT-5", true},
                                        {"gpt-+7", true}})
    EXPECT_EQ(openai_adapter(i.model).generates_images(), i.images) << i.model;
  // A named endpoint makes no images even when its model name would qualify.
  EXPECT_FALSE(openai_adapter("gpt-5", "lab").generates_images());
  EXPECT_EQ(openai_adapter("gpt-4o-mini").model_id(), "gpt-4o-mini");
  auto lab = openai_adapter("m", "lab");
  // The endpoint's name becomes part of the model id, while a plain "openai" adapter gives the
  // bare model.
  EXPECT_EQ(lab.model_id(), "lab:m");
  EXPECT_EQ(lab.describe(), "lab m");
  // The nested message wins over the outer one. An "error" that is a plain string yields no
  // detail.
  EXPECT_EQ(openai::error_detail(J(R"({"error":{"message":"a"},"message":"b"})")), "a");
  EXPECT_EQ(openai::error_detail(J(R"({"message":"b"})")), "b");
  EXPECT_FALSE(openai::error_detail(J(R"({"error":"x"})")));
  const Value first = J(R"({"type":"text","text":"t"})");
  // The given first item stays in front and the pictures follow. Here the data address sits
  // directly under "url", not inside an "image_url" object as in the chat body.
  auto items = openai::app_server_input(&first, std::vector<Picture>{kPic});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(json::dump(items[1]), R"({"type":"image","url":"data:image/png;base64,YWJj"})");
}

TEST(OllamaWire, BodyAndMessages) {
  EXPECT_EQ(ollama::Ollama::create({.model = "qwen"}).base(), "http://127.0.0.1:11434");
  const ToolCall call{"c1", "files.read", J(R"({"p":1})")};
  // Unlike the chat-completions body, this one sends call arguments as an object, ties a result to
  // its tool by name instead of id, and sends pictures as bare base64 without a data prefix.
  const std::vector<Message> msgs{assistant("a", {call}), Message::tool_result(call, "r"),
                                  Message::user("u").with_pictures({kPic})};
  const ToolDef tool{"files.read", "d", J(R"({"type":"object"})")};
  EXPECT_EQ(
      json::dump(ollama::body("qwen", {}, "", msgs, std::span(&tool, 1), true)),
      R"({"model":"qwen","messages":[{"role":"system","content":""},)"
      R"({"role":"assistant","content":"a","tool_calls":[{"function":{"name":"files__read","arguments":{"p":1}}}]},)"
      R"({"role":"tool","content":"r","tool_name":"files__read"},)"
      R"({"role":"user","content":"u","images":["YWJj"]}],)"
      R"("tools":[{"type":"function","function":{"name":"files__read","description":"d","parameters":{"type":"object"}}}],)"
      R"("stream":true,"options":{"temperature":0.1,"num_predict":4096}})");
  EnvGuard env;
  // A limit of "0" is a value that was given: it is passed on as 0 and not replaced by the 4096
  // seen above.
  env.set("VOK_MAX_OUTPUT_TOKENS", "0").set("OLLAMA_HOST", "http://gpu:1/");
  const auto settings = ProviderSettings::from_env();
  EXPECT_EQ(ollama::body("m", settings.http, "", {}, {}, false)["options"]["num_predict"], 0);
  const auto built = build("ollama", "m").value();
  EXPECT_EQ(static_cast<const ollama::Ollama&>(*built).base(), "http://gpu:1/");
  EXPECT_EQ(built->describe(), "ollama m");
}

TEST(OpenCodeGo, ModelsBindingAndUnboundCalls) {
  // Model names must match the list exactly; the same name in lower case is accepted below.
  auto refused = opencode_go::OpenCodeGo::create({.model = "Kimi-K2.7-Code"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "opencode-go error: This OpenCode Go model is not supported. Choose a listed model.");
  auto p = opencode_go::OpenCodeGo::create({.model = "kimi-k2.7-code"}).value();
  EXPECT_EQ(p.model_id(), "opencode-go:kimi-k2.7-code");
  // A provider not bound to a conversation refuses before it looks at the key, so the error speaks
  // of the conversation and not of a credential.
  auto unbound = p.complete("", {}, {}, CancelToken::never());
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message(),
            "opencode-go error: OpenCode Go needs a conversation. Use ask_session, ask, or "
            "harness_for_conversation.");
  EXPECT_EQ(p.for_conversation("").error().message(),
            "opencode-go error: OpenCode Go needs a nonempty conversation identifier.");
  // BLAKE3 of "vok-conversation-v1", a zero byte and the id, computed apart from this code.
  const auto a = opencode_go::session_value("conv-1");
  // Pinned as a literal because the session value must be the same for the same conversation in
  // each run and build. It is 64 hex digits, that is 32 bytes.
  EXPECT_EQ(a, "3644e2c614cd69cbdb916b73bb339f9c73c87ac649fbd8223becee84b54f19c5");
  EXPECT_NE(a, opencode_go::session_value("conv-2"));
  auto bound = p.for_conversation("conv-1").value();
  EXPECT_EQ(static_cast<const opencode_go::OpenCodeGo&>(*bound).session(), a);
  // Binding returns a new provider and leaves the one it was called on unbound, so one provider
  // can serve several conversations.
  EXPECT_FALSE(p.session());

  // A bound provider passes the conversation check and then stops at the missing key, before any
  // request.
  EXPECT_EQ(bound->complete("", {}, {}, CancelToken::never()).error().message(),
            "missing credential: OPENCODE_GO_API_KEY");
  // Each occurrence of the key is replaced, not just the first. The provider name changes from
  // "openai" to "opencode-go", while the status 410 stays.
  const auto e = opencode_go::redact(
      ProviderError::Status{"openai", 410, "key sk-1 bad sk-1", std::nullopt}, "sk-1");
  EXPECT_EQ(e.message(), "opencode-go returned 410: key [redacted] bad [redacted]");
}

TEST(BuildProvider, ByName) {
  // Restores the environment at the end of the test, so the variables changed throughout do not
  // leak into others.
  EnvGuard env;
  env.unset("OPENAI_API_KEY")
      .unset("ANTHROPIC_API_KEY")
      .unset("VOK_ENDPOINTS")
      .unset("OLLAMA_HOST");
  struct Case {
    std::string provider;
    std::optional<std::string> model;
    std::string outcome;  // model_id on success, error text otherwise
  };
  // No model and an empty model differ: "ollama" fills in its default for the first and keeps the
  // second as it is. Provider names are matched by case, so "OpenAI" is unknown. A named endpoint
  // refuses a blank model, and it does so before it checks the key, which is unset in that row
  // too.
  const Case cases[] = {
      {"ollama", std::nullopt, "qwen3:4b-instruct"},
      {"ollama", "", ""},
      {"OpenAI", "m",
       "OpenAI error: unknown provider (use ollama|openai|anthropic|claude|codex|mock, or a named "
       "endpoint)"},
      {"", std::nullopt,
       " error: unknown provider (use ollama|openai|anthropic|claude|codex|mock, or a named "
       "endpoint)"},
      {"opencode-go", std::nullopt, "opencode-go error: choose an OpenCode Go model"},
      {"opencode-go", "glm-5.3-flash", "opencode-go:glm-5.3-flash"},
      {"openai", std::nullopt, "missing credential: OPENAI_API_KEY"},
      {"anthropic", std::nullopt, "missing credential: ANTHROPIC_API_KEY"},
      {"ollama~me", "m", "missing credential: Choose an account in Models."},
      {"my-lab", "m", "missing credential: MY_LAB_API_KEY"},
      {"my-lab", "  ", "my-lab error: say which model: my-lab:<model>"},
  };
  // Spaces around names and addresses are ignored, and the entry without an equals sign is passed
  // over without spoiling the valid one. The name "my-lab" also gives its key variable: upper
  // case, with the dash as an underscore, MY_LAB_API_KEY.
  env.set("VOK_ENDPOINTS", " my-lab = https://lab:1/v1/ , broken");
  env.unset("MY_LAB_API_KEY");
  for (const auto& c : cases) {
    // The view points into the table row, which outlives the call.
    auto p = build(c.provider, c.model ? std::optional<std::string_view>(*c.model) : std::nullopt);
    EXPECT_EQ(p ? (*p)->model_id() : p.error().message(), c.outcome) << c.provider;
  }
  env.set("MY_LAB_API_KEY", "sk-lab");
  auto lab = build("my-lab", "m").value();
  EXPECT_EQ(lab->model_id(), "my-lab:m");
  // For a named endpoint the closing slash of the listed address is removed.
  EXPECT_EQ(static_cast<const openai::OpenAi&>(*lab).base(), "https://lab:1/v1");
  env.set("OPENAI_API_KEY", "sk").set("OPENAI_BASE_URL", "http://o/v1");
  // The missing model is filled with a default whose window is 128000 tokens.
  auto o = build("openai", std::nullopt).value();
  EXPECT_EQ(o->context_window(), 128000u);
  EXPECT_EQ(static_cast<const openai::OpenAi&>(*o).base(), "http://o/v1");
  // With neither variable set, the default is the same provider and model as in the first row of
  // the table.
  env.unset("VOK_PROVIDER").unset("VOK_MODEL");
  EXPECT_EQ(build_default().value()->describe(), "ollama qwen3:4b-instruct");
  env.set("VOK_PROVIDER", "mock").unset("VOK_MOCK_SCRIPT");
  EXPECT_EQ(build_default().error().message(), "missing credential: VOK_MOCK_SCRIPT");
  // The choice may come from given variables (the router's); an empty model is a model given.
  using Vars = vok_os::env::Vars;
  // VOK_PROVIDER is still "mock" in the process here, so getting ollama shows that the choice
  // follows the given variables and not the environment.
  EXPECT_EQ(build_default(Vars::of({})).value()->describe(), "ollama qwen3:4b-instruct");
  // The empty model is kept, which leaves the label ending in a space.
  EXPECT_EQ(build_default(Vars::of({{"VOK_MODEL", ""}})).value()->describe(), "ollama ");
  EXPECT_EQ(build_default(Vars::of({{"VOK_PROVIDER", "OpenAI"}})).error().message(),
            "OpenAI error: unknown provider (use ollama|openai|anthropic|claude|codex|mock, or a "
            "named endpoint)");
}

}  // namespace
}  // namespace vok_model
