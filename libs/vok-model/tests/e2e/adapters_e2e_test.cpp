// The HTTP adapters against fake vendor servers on loopback: whole and streamed answers,
// status errors, masking of keys, time-outs, broken and refused connections, redirects
// and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_model/anthropic/anthropic.hpp"
#include "vok_model/catalog/retired_models.hpp"
#include "vok_model/ollama/ollama.hpp"
#include "vok_model/openai/openai.hpp"
#include "vok_model/opencode_go/opencode_go.hpp"
#include "vok_model/resilience/http_config.hpp"
#include "vok_model/resilience/retry_policy.hpp"
#include "vok_net/http/client.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/fake_server.hpp"

using vok_test::EnvGuard;
namespace fake = vok_test::fake;

namespace vok_model {
namespace {

using namespace std::chrono_literals;
using Value = nlohmann::ordered_json;
namespace json = vok_core::json;

// Whether the catalog now leaves `model` out of a `provider` entry.
bool left_out(std::string provider, std::string model) {
  // The answer depends on state outside this function: a 410 reply read earlier in the same
  // process makes the catalog drop that model, so the same call can give false before such a reply
  // and true after it. The entry itself must stay in the list with its models emptied, because
  // entries[0] is read afterwards.
  std::vector<catalog::Backend> entries = {
      {.provider = std::move(provider), .models = {std::move(model)}}};
  catalog::without_retired(entries);
  return entries[0].models.empty();
}
using fake::chunk;
using fake::chunked_head;
using fake::last_chunk;
using fake::whole;

// Takes the parse result's value without checking it, so it is meant for literals and bodies that
// are known to be valid JSON.
Value J(std::string_view text) {
  return json::parse(text).value();
}

const std::vector<Message> kHello{Message::user("hello")};
// The dot in the name matters: the requests below carry it as "files__read", and replies naming
// "files__read" must come back as "files.read", so this one tool covers both directions of the
// mapping.
const ToolDef kTool{"files.read", "Read a file", J(R"({"type":"object"})")};

// The defaults give a plain adapter. Tests that need a request time-out pass `http`, and those
// that need short connection or idle limits pass their own `client`; an empty `client` leaves the
// choice of client to the adapter.
openai::OpenAi openai_on(const fake::Server& s, std::string key = "sk-test",
                         resilience::HttpConfig http = {},
                         std::optional<vok_net::http::Client> client = {}) {
  return openai::OpenAi::create({.base = s.base("/v1"),
                                 .model = "gpt-4o",
                                 .key = std::move(key),
                                 .http = http,
                                 .client = std::move(client)});
}
anthropic::Anthropic anthropic_on(const fake::Server& s, std::string key = "sk-ant") {
  return anthropic::Anthropic::create(
      {.key = std::move(key), .model = "claude-x", .base = s.base("/v1")});
}
// Takes no key, unlike the two helpers above, so this adapter has nothing to mask in error texts.
// The base has no path either: the adapter adds "/api/chat" itself.
ollama::Ollama ollama_on(const fake::Server& s) {
  return ollama::Ollama::create({.model = "qwen", .base = s.base()});
}

// Gathers streamed text in the order it is handed on, so a test can check where the pieces were
// cut and not just the joined text. The tests read `pieces` without the lock, which is fine only
// once the streaming call has returned.
struct Collected {
  std::mutex m;
  std::vector<std::string> pieces;
  OnText on_text() {
    // The callback holds a bare pointer to this object, so the Collected must outlive every call
    // that was given it.
    return [this](std::string_view p) {
      std::lock_guard lock(m);
      // Stores a copy of the text, as the view is not relied on beyond the callback.
      pieces.emplace_back(p);
    };
  }
};

TEST(OpenAiE2e, WholeAnswerWithToolCallsAndRequestHeaders) {
  fake::Server s;
  // The reply leaves out what an adapter has to fill in: the content is null, the first tool call
  // has no id, and the second has no arguments. The expected results are an empty text, an id made
  // from the call's position (0 gives "call_0") and an empty JSON object. The first call's
  // arguments arrive as a string holding JSON and must come out parsed.
  s.reply(whole(200, "application/json",
                R"({"choices":[{"message":{"content":null,"tool_calls":[
                   {"function":{"name":"files__read","arguments":"{\"path\":\"a\"}"}},
                   {"id":"x","function":{"name":"b"}}]}}],
                   "usage":{"prompt_tokens":11,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":2}}})"));
  auto a = openai_on(s);
  auto c = a.complete("sys", kHello, std::span(&kTool, 1), CancelToken::never());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->text, "");
  ASSERT_EQ(c->tool_calls.size(), 2u);
  EXPECT_EQ(c->tool_calls[0].id, "call_0");
  EXPECT_EQ(c->tool_calls[0].name, "files.read");
  EXPECT_EQ(c->tool_calls[0].arguments, J(R"({"path":"a"})"));
  EXPECT_EQ(c->tool_calls[1].arguments, Value::object());
  // Reads as 11 prompt tokens, 3 completion tokens, counts known, and 2 tokens taken from
  // cached_tokens.
  EXPECT_EQ(c->usage, (Usage{11, 3, true, 2, 0}));
  const auto r = s.requests().at(0);
  EXPECT_EQ(r.path, "/v1/chat/completions");
  EXPECT_EQ(r.headers.at("authorization"), "Bearer sk-test");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  // The body is compared as text, not as parsed JSON, so the order of the keys is part of the
  // check, as is the temperature that the test itself does not set. Adding or moving a request
  // field means changing this literal.
  EXPECT_EQ(
      r.body,
      R"({"model":"gpt-4o","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hello"}],)"
      R"("tools":[{"type":"function","function":{"name":"files__read","description":"Read a file",)"
      R"("parameters":{"type":"object"}}}],"temperature":0.1})");
}

TEST(OpenAiE2e, StreamedEventsSplitAcrossChunks) {
  fake::Server s;
  // The server holds back the rest of the stream until the text callback opens this gate. That
  // proves the first piece is handed on while the answer is still coming: an adapter that waited
  // for the whole body would never open it, and the call could not finish normally.
  auto first_seen = s.gate();
  // This event ends with plain line feeds and the next with carriage return and line feed, so both
  // line endings are read within one stream.
  const std::string e1 = "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n";
  const std::string e2 =
      "data: "
      "{\"choices\":[{\"delta\":{\"content\":\"lo\",\"tool_calls\":[{\"index\":0,\"id\":\"c\","
      "\"function\":{\"name\":\"files__read\",\"arguments\":\"{}\"}}]}}]}\r\n\r\n";
  // Gathers lines that must not disturb the result: a comment, an event name, a data line with
  // only blanks, and a last event with empty choices that still supplies the usage. The end marker
  // has no line feed, so the reader must also cope with a final unfinished line.
  const std::string tail =
      ": comment\nevent: x\ndata:   \ndata: "
      "{\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n"
      "data: [DONE]";  // no final line feed
  // The cuts ignore the structure of the second event. Its first 20 characters end just before the
  // word "delta", and the next 15 end inside the key "content", after "conten". The parser
  // therefore has to keep a partial line across two chunk borders before it can read "lo".
  s.reply(fake::Script{
      fake::Send{chunked_head(200, "text/event-stream") + chunk(e1 + e2.substr(0, 20))},
      fake::Wait{first_seen}, fake::Send{chunk(e2.substr(20, 15))},
      fake::Send{chunk(e2.substr(35)) + chunk(tail) + last_chunk()}});
  Collected got;
  auto c = openai_on(s).complete_streaming(
      "", kHello, {},
      [&](std::string_view p) {
        got.on_text()(p);
        // Runs for both pieces, so the gate is opened twice; only the first time lets the server
        // go on.
        first_seen->open();
      },
      CancelToken::never());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(got.pieces, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(c->text, "Hello");
  ASSERT_EQ(c->tool_calls.size(), 1u);
  EXPECT_EQ(c->tool_calls[0].name, "files.read");
  EXPECT_EQ(c->usage, (Usage{5, 2, true, 0, 0}));
  const auto body = J(s.requests().at(0).body);
  EXPECT_EQ(body["stream"], true);
}

TEST(OpenAiE2e, BrokenStreamLineIsJsonErrorAfterEarlierText) {
  fake::Server s;
  // Only one line feed separates the two data lines, so the good one must be read on its own. If
  // lines were joined until a blank line, the broken "{" would spoil both and the "a" would never
  // reach the callback.
  s.reply(chunked_head(200, "text/event-stream") +
          chunk("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: {\n") + last_chunk());
  Collected got;
  auto c = openai_on(s).complete_streaming("", kHello, {}, got.on_text(), CancelToken::never());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().get<ProviderError::Json>());
  // Text already handed on is not taken back by the later failure; a caller may hold partial text
  // together with an error.
  EXPECT_EQ(got.pieces, std::vector<std::string>{"a"});
}

TEST(AnthropicE2e, WholeAnswerStreamAndWebSearch) {
  fake::Server s;
  // The two text blocks are joined across the tool call between them, and the "thinking" block
  // adds nothing. The tool call has neither id nor input. It is the second block but the first
  // tool call, so its made-up id is "call_0": the numbering counts tool calls, not content blocks.
  s.reply(whole(200, "application/json",
                R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","name":"files__read"},
                   {"type":"text","text":"b"},{"type":"thinking"}],"stop_reason":"tool_use",
                   "usage":{"input_tokens":3,"output_tokens":4}})"));
  auto a = anthropic_on(s);
  auto c = a.complete("sys", kHello, {}, CancelToken::never());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->text, "ab");
  ASSERT_EQ(c->tool_calls.size(), 1u);
  EXPECT_EQ(c->tool_calls[0].id, "call_0");
  EXPECT_EQ(c->tool_calls[0].name, "files.read");
  EXPECT_EQ(c->tool_calls[0].arguments, Value::object());
  EXPECT_EQ(c->usage, (Usage{3, 4, true, 0, 0}));
  const auto r = s.requests().at(0);
  EXPECT_EQ(r.path, "/v1/messages");
  EXPECT_EQ(r.headers.at("x-api-key"), "sk-ant");
  EXPECT_EQ(r.headers.at("anthropic-version"), "2023-06-01");

  // The usage comes in two parts. The start message says 1 output token and the later one says 25;
  // the result must be 25, so the later count replaces the earlier one and is not added to it. The
  // last data line has no line feed and still has to be read when the stream ends.
  s.reply(chunked_head(200, "text/event-stream") +
          chunk("event: message_start\ndata: "
                "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,\"output_"
                "tokens\":1}}}\n\n"
                "data: "
                "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
                "\"text\":\"Hi\"}}\n") +
          chunk("data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":25}}") +
          last_chunk());
  Collected got;
  auto st = a.complete_streaming("", kHello, {}, got.on_text(), CancelToken::never());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->text, "Hi");
  EXPECT_EQ(st->usage.completion_tokens, 25u);

  // Four results shrink to two: the repeated address keeps its first title, and the empty address
  // is dropped. A citation gives its text to the result with the same address, with outer blanks
  // removed. For the second hit "B said" wins because it comes first, so "later" is ignored, and a
  // citation whose address is not among the results adds no hit.
  s.reply(whole(200, "application/json", R"({"content":[
      {"type":"web_search_tool_result","content":[{"url":"https://a","title":"A"},{"url":"https://b"},{"url":"https://a","title":"dup"},{"url":""}]},
      {"type":"text","text":"x","citations":[{"url":"https://b","cited_text":"  B said  "},{"url":"https://b","cited_text":"later"},{"url":"https://z","cited_text":"none"}]}]})"));
  auto hits = a.web_search("cats", 5, CancelToken::never());
  ASSERT_TRUE(hits) << hits.error().message();
  // There are two layers to check: the outer result tells success from failure, and the inner
  // optional tells whether there is a list of hits at all. An empty list is a third outcome, seen
  // at the end of this test.
  ASSERT_TRUE(*hits);
  ASSERT_EQ((*hits)->size(), 2u);
  EXPECT_EQ((**hits)[0], (WebHit{"A", "https://a", ""}));
  EXPECT_EQ((**hits)[1], (WebHit{"", "https://b", "B said"}));
  // Index 2 is the third request this server has seen, after the whole and the streamed call
  // above. The 26 characters compared are the fixed wording, the query and the blank line after
  // it.
  const auto body = J(s.requests().at(2).body);
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().substr(0, 26),
            "Search the web for: cats\n\n");
  // The reply holds one hit but the limit passed is 0, so the list must be present and empty. The
  // limit is thus applied by the adapter and not left to the service.
  s.reply(
      whole(200, "application/json",
            R"({"content":[{"type":"web_search_tool_result","content":[{"url":"https://a"}]}]})"));
  EXPECT_TRUE(a.web_search("q", 0, CancelToken::never()).value()->empty());
}

TEST(AnthropicE2e, OutputCapInsideToolCallIsMalformed) {
  fake::Server s;
  // The tool input parses as valid JSON, yet the reply must be refused: with stop reason
  // "max_tokens" the arguments may have been cut short, and an empty object cannot be told from
  // one whose fields were lost. Running the tool on it could do the wrong thing.
  s.reply(whole(
      200, "application/json",
      R"({"content":[{"type":"tool_use","id":"t","name":"x","input":{}}],"stop_reason":"max_tokens"})"));
  auto c = anthropic_on(s).complete("", kHello, {}, CancelToken::never());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "anthropic sent a malformed reply: the reply hit the output cap inside a tool call");
}

TEST(OllamaE2e, WholeAndNdjsonStream) {
  fake::Server s;
  // Only the prompt count is given, without eval_count. Half a usage is reported as unknown, so 7
  // prompt tokens are not passed off as the whole cost.
  s.reply(whole(
      200, "application/json",
      R"({"message":{"content":"ok","tool_calls":[{"function":{"name":"a__b","arguments":"{\"k\":1}"}},{"function":{"name":"c"}}]},"prompt_eval_count":7})"));
  auto o = ollama_on(s);
  auto c = o.complete("", kHello, {}, CancelToken::never());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->tool_calls[0].name, "a.b");
  // The second call sits at position 1, which gives "call_1".
  EXPECT_EQ(c->tool_calls[1].id, "call_1");
  EXPECT_TRUE(c->usage.unknown());
  EXPECT_EQ(s.requests().at(0).path, "/api/chat");

  // One JSON object per line, with the awkward cases in turn: a carriage return before the line
  // feed, an empty line, an object cut inside the key "content" by a chunk border, and a last
  // object without a line feed. That last one carries the token counts, so skipping it would lose
  // the usage.
  s.reply(chunked_head(200, "application/x-ndjson") +
          chunk("{\"message\":{\"content\":\"Hel\"}}\r\n\n") + chunk("{\"message\":{\"con") +
          chunk("tent\":\"lo\"}}\n") +
          chunk("{\"done\":true,\"prompt_eval_count\":3,\"eval_count\":2}") + last_chunk());
  Collected got;
  auto st = o.complete_streaming("", kHello, {}, got.on_text(), CancelToken::never());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->text, "Hello");
  EXPECT_EQ(st->usage, (Usage{3, 2, true, 0, 0}));
}

TEST(StatusErrors, MappedPerAdapterAndKeysMasked) {
  fake::Server s;
  // With its tags this is 413 characters, longer than the 300 an error message keeps. The expected
  // text is "<html>" and 294 of the x's. The reply below also puts blanks in front, which must be
  // trimmed before the cut, or the kept part would be shifted.
  const std::string html = "<html>" + std::string(400, 'x') + "</html>";
  // One raw response and the exact message expected from each adapter. The texts differ because
  // each vendor's reader looks for the detail elsewhere: here the Ollama one finds none where
  // "error" is an object, and shows the whole body instead.
  struct Case {
    std::string response;
    std::string anthropic;
    std::string openai;
    std::string ollama;
  };
  // The rows run through the status rules first: 402 gives the vendor's words without a prefix,
  // 410 names the model as retired, and a blank body becomes "request failed". The last four cover
  // the declared charset: a single byte e9 must become the two-byte UTF-8 form under iso-8859-1
  // and windows-1252, a quoted charset name is accepted, and an unknown one leaves text that is
  // already UTF-8 as it was.
  const Case cases[] = {
      {whole(429, "application/json",
             R"({"error":{"type":"rate_limit_error","message":"slow down"},"message":"m"})",
             "Retry-After: 20\r\n"),
       "anthropic returned 429: slow down", "openai returned 429: slow down",
       R"(ollama returned 429: {"error":{"type":"rate_limit_error","message":"slow down"},"message":"m"})"},
      {whole(402, "application/json", R"({"error":{"message":"No credit left."}})"),
       "No credit left.", "No credit left.", R"({"error":{"message":"No credit left."}})"},
      {whole(410, "application/json", R"({"error":"gone"})"),
       "claude-x was retired by anthropic. Pick another model.",
       "gpt-4o was retired by openai. Pick another model.",
       "qwen was retired by ollama. Pick another model."},
      {whole(500, "text/html", "  \n" + html), "anthropic returned 500: " + html.substr(0, 300),
       "openai returned 500: " + html.substr(0, 300),
       "ollama returned 500: " + html.substr(0, 300)},
      {whole(503, "text/plain", " \r\n "), "anthropic returned 503: request failed",
       "openai returned 503: request failed", "ollama returned 503: request failed"},
      {whole(401, "application/json",
             R"({"error":{"message":"bad key sk-SECRET"},"echo":"sk-SECRET"})"),
       "anthropic returned 401: bad key [redacted]", "openai returned 401: bad key [redacted]",
       R"(ollama returned 401: {"error":{"message":"bad key sk-SECRET"},"echo":"sk-SECRET"})"},
      {whole(400, "text/plain; charset=iso-8859-1", "caf\xe9 sk-SECRET"),
       "anthropic returned 400: caf\xc3\xa9 [redacted]",
       "openai returned 400: caf\xc3\xa9 [redacted]", "ollama returned 400: caf\xc3\xa9 sk-SECRET"},
      {whole(500, "text/plain; charset=windows-1252", "caf\xe9 \x93x\x94"),
       "anthropic returned 500: caf\u00e9 \u201cx\u201d",
       "openai returned 500: caf\u00e9 \u201cx\u201d",
       "ollama returned 500: caf\u00e9 \u201cx\u201d"},
      {whole(500, "text/plain; charset=\"Shift_JIS\"", "\x93\xfa\x96\x7b"),
       "anthropic returned 500: \u65e5\u672c", "openai returned 500: \u65e5\u672c",
       "ollama returned 500: \u65e5\u672c"},
      {whole(500, "text/plain; charset=x-unheard-of", "caf\xc3\xa9"),
       "anthropic returned 500: caf\u00e9", "openai returned 500: caf\u00e9",
       "ollama returned 500: caf\u00e9"},
  };
  // Both keyed adapters get the very key that the 401 and 400 bodies echo, as masking looks for
  // the adapter's own key. The Ollama adapter has no key, so its expected messages keep the echoed
  // text.
  auto a = anthropic_on(s, "sk-SECRET");
  auto o = openai_on(s, "sk-SECRET");
  auto l = ollama_on(s);
  for (const auto& c : cases) {
    // A queued reply serves one request, so the same response is queued again before each
    // adapter's call.
    s.reply(c.response);
    EXPECT_EQ(a.complete("", kHello, {}, CancelToken::never()).error().message(), c.anthropic);
    s.reply(c.response);
    EXPECT_EQ(o.complete("", kHello, {}, CancelToken::never()).error().message(), c.openai);
    s.reply(c.response);
    EXPECT_EQ(l.complete("", kHello, {}, CancelToken::never()).error().message(), c.ollama);
  }
  // Relies on the 410 row above having run: that reply is what put these models on the retired
  // list. The second check also shows that "qwen" covers the name with the tag "latest".
  EXPECT_TRUE(left_out("anthropic", "claude-x"));
  EXPECT_TRUE(left_out("ollama", "qwen:latest"));

  // Both headers are present and disagree. The one in milliseconds must win, so the wait is 1500
  // ms, or 1,500,000,000 ns, and not 9 seconds. The call also passes no text callback, which
  // streaming accepts.
  s.reply(whole(429, "application/json", "{}", "retry-after-ms: 1500\r\nRetry-After: 9\r\n"));
  auto e = o.complete_streaming("", kHello, {}, nullptr, CancelToken::never()).error();
  // get() gives a pointer into the error, or null when the error is of another kind. The error is
  // therefore kept in a named variable, and the pointer is checked before use here and in the
  // tests below.
  const auto* st = e.get<ProviderError::Status>();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->retry_after_ns, std::chrono::nanoseconds(1500ms).count());
  EXPECT_TRUE(resilience::RetryPolicy{}.should_retry_for(e, 0, 0s));
}

// A 404 is read as any failed status: the vendor's detail alone, or the body when the
// vendor's reader finds none.
TEST(StatusErrors, NotFoundGivesTheDetailAlone) {
  fake::Server s;
  s.reply(whole(404, "application/json", R"({"error":{"message":"no such route"}})"));
  EXPECT_EQ(openai_on(s).complete("", kHello, {}, CancelToken::never()).error().message(),
            "openai returned 404: no such route");
  // Here "error" is a plain string, not an object with a message. The Anthropic reader finds no
  // detail in it and falls back to the body, while the Ollama reader takes the string itself.
  const std::string plain = R"({"error":"model 'qwen' not found"})";
  s.reply(whole(404, "application/json", plain));
  EXPECT_EQ(anthropic_on(s).complete("", kHello, {}, CancelToken::never()).error().message(),
            "anthropic returned 404: " + plain);
  s.reply(whole(404, "application/json", plain));
  EXPECT_EQ(ollama_on(s).complete("", kHello, {}, CancelToken::never()).error().message(),
            "ollama returned 404: model 'qwen' not found");
}

TEST(OpenCodeGoE2e, SessionHeaderKeyAskedPerCallAndRedaction) {
  fake::Server s;
  std::string current_key = "sk-go-123";
  // The key is a function that reads `current_key` by reference, so that variable must outlive the
  // provider and anything bound from it. Changing it later in the test is enough to change the key
  // of the next request.
  auto p = opencode_go::OpenCodeGo::create(
               {.model = "glm-5.3-flash",
                .base = s.base("/zen"),
                .key = [&] { return std::optional<std::string>(current_key); }})
               .value();
  auto bound = p.for_conversation("chat-7").value();
  s.reply(whole(200, "application/json", R"({"choices":[{"message":{"content":"hi"}}]})"));
  auto c = bound->complete("", kHello, {}, CancelToken::never());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->text, "hi");
  const auto r = s.requests().at(0);
  EXPECT_EQ(r.path, "/zen/chat/completions");
  EXPECT_EQ(r.headers.at("user-agent"), "vok/0.55.0");
  // The header carries 64 hex digits and not the conversation's name. The value is fixed for
  // "chat-7", so a change in how it is derived shows up here.
  EXPECT_EQ(r.headers.at("x-opencode-session"),
            "da683d3361ba572f85604fa73c1b3ebe3e56884bf737d63669187ffef9268d62");
  EXPECT_EQ(r.headers.at("authorization"), "Bearer sk-go-123");

  // These two statuses get special wording from the other adapters, but here both keep the general
  // form with the status number. The key is masked in the detail as well.
  for (int status : {402, 410}) {
    s.reply(whole(status, "application/json", R"({"error":{"message":"key sk-go-123 is out"}})"));
    auto e = bound->complete_streaming("", kHello, {}, nullptr, CancelToken::never()).error();
    EXPECT_EQ(e.message(), fmt::format("opencode-go returned {}: key [redacted] is out", status));
  }
  // The 410 just above must not retire the model in the catalog for this provider, unlike the same
  // status from the adapters tested earlier.
  EXPECT_FALSE(left_out("opencode-go", "glm-5.3-flash"));

  // The key is asked for anew by every call.
  current_key = "sk-go-456";
  s.reply(whole(200, "application/json", R"({"choices":[{"message":{"content":"hi"}}]})"));
  ASSERT_TRUE(bound->complete("", kHello, {}, CancelToken::never()));
  EXPECT_EQ(s.requests().back().headers.at("authorization"), "Bearer sk-go-456");
}

TEST(Transport, IdleStallIsTransientTimeout) {
  fake::Server s;
  // Nothing opens this gate, so both scripts stall until the client gives up.
  auto never = s.gate();
  // Two replies are queued and used in order. The first stalls after the head and one event, so
  // the time-out falls in the body; the second sends nothing, so it falls in the exchange before
  // any head.
  s.reply(fake::Script{fake::Send{chunked_head(200, "text/event-stream") +
                                  chunk("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n")},
                       fake::Wait{never}});
  s.reply(fake::Script{fake::Wait{never}});  // no response head at all
  // The long connect limit keeps it out of play: only the 200 ms without data can end these calls.
  auto a = openai_on(s, "sk-test", {},
                     vok_net::http::Client({.connect_timeout = 10s, .idle_timeout = 200ms}));
  auto e = a.complete_streaming("", kHello, {}, nullptr, CancelToken::never()).error();
  const auto* h = e.get<ProviderError::Http>();
  ASSERT_TRUE(h) << e.debug();
  EXPECT_TRUE(h->error.timeout);
  EXPECT_EQ(h->error.stage, vok_net::http::TransportError::Stage::body);
  // A stall counts as transient even though part of the body had arrived. A connection closed in
  // mid-stream, tested further down, does not.
  EXPECT_TRUE(resilience::is_transient(e));
  EXPECT_FALSE(e.is_unreachable());  // loopback

  auto head = a.complete("", kHello, {}, CancelToken::never()).error();
  ASSERT_TRUE(head.get<ProviderError::Http>()) << head.debug();
  EXPECT_EQ(head.get<ProviderError::Http>()->error.stage,
            vok_net::http::TransportError::Stage::exchange);
  EXPECT_TRUE(head.get<ProviderError::Http>()->error.timeout);
}

TEST(Transport, WholeRequestTimeOutAppliesOnlyWithoutStreaming) {
  fake::Server s;
  auto release = s.gate();
  // Forty bytes are less than the whole response, and the gate stays shut, so the request can end
  // only by a time-out.
  s.reply(
      fake::Script{fake::Send{whole(200, "application/json", R"({"choices":[]})").substr(0, 40)},
                   fake::Wait{release}});
  auto a = openai_on(s, "sk-test", {.request_timeout = 1s});
  const auto start = std::chrono::steady_clock::now();
  auto e = a.complete("", kHello, {}, CancelToken::never()).error();
  // The limit is 1 s; the bound of 5 s leaves room for a slow machine and still catches a request
  // limit that is not applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(e.get<ProviderError::Http>()) << e.debug();
  EXPECT_TRUE(e.get<ProviderError::Http>()->error.timeout);
  // The argument asks for the limit of a streaming call, and there must be none: a long answer
  // that keeps coming should be stopped by silence, not by its total length in time.
  EXPECT_FALSE(resilience::HttpConfig{}.request_limit(true));
}

TEST(Transport, BodyIsHeldAPieceAtATime) {
  // A body that comes faster than it is read waits in the connection, not in memory: the
  // response head and each next_chunk() bring at most one receive buffer (256 KiB), however
  // much the server has sent.
  fake::Server s;
  std::string body(8u << 20, 'x');
  // Puts a changing letter at the start of every 4096 bytes, for example 'b' at block 27, since 27
  // % 26 is 1. With a body of only x's, pieces lost or swapped could not be told apart so well in
  // the final comparison.
  for (std::size_t i = 0; i < body.size(); i += 4096)
    body[i] = static_cast<char>('a' + (i / 4096) % 26);
  s.reply(whole(200, "application/octet-stream", body));
  vok_net::http::Request request{.method = vok_net::http::Method::post};
  request.url = s.base("/big");
  auto ex = vok_net::http::Client().send(std::move(request), CancelToken::never());
  ASSERT_TRUE(ex) << ex.error().message;
  std::string got;
  std::size_t largest = 0;
  while (true) {
    auto piece = ex->next_chunk();
    ASSERT_TRUE(piece) << piece.error().message;
    // An empty optional marks the end of the body; a failure would have been caught by the check
    // just above.
    if (!*piece) break;
    largest = std::max(largest, (*piece)->size());
    got += **piece;
  }
  EXPECT_EQ(got, body);
  EXPECT_LE(largest, 256u << 10);
}

TEST(Transport, ServerClosingMidStreamIsBodyError) {
  fake::Server s;
  // The one chunk is complete but the closing chunk is missing, so the client can tell a broken
  // connection from a finished answer.
  s.reply(
      fake::Script{fake::Send{chunked_head(200, "text/event-stream") +
                              chunk("data: {\"choices\":[{\"delta\":{\"content\":\"part\"}}]}\n")},
                   fake::Close{}});
  Collected got;
  auto e =
      openai_on(s).complete_streaming("", kHello, {}, got.on_text(), CancelToken::never()).error();
  const auto* h = e.get<ProviderError::Http>();
  ASSERT_TRUE(h) << e.debug();
  EXPECT_EQ(h->error.stage, vok_net::http::TransportError::Stage::body);
  // Text was already handed to the caller, and a second try would start the answer over.
  EXPECT_FALSE(resilience::is_transient(e));
  EXPECT_EQ(got.pieces, std::vector<std::string>{"part"});
  EXPECT_TRUE(e.message().starts_with("http: ")) << e.message();
}

TEST(Transport, RefusedConnectionIsNotUnreachable) {
  auto e = ollama::Ollama::create(
               {.model = "m", .base = fmt::format("http://127.0.0.1:{}", fake::refused_port())})
               .complete("", kHello, {}, CancelToken::never())
               .error();
  const auto* h = e.get<ProviderError::Http>();
  ASSERT_TRUE(h) << e.debug();
  EXPECT_EQ(h->error.stage, vok_net::http::TransportError::Stage::connect);
  EXPECT_TRUE(h->error.connection_refused);
  EXPECT_FALSE(e.is_unreachable());
  // The error is transient, yet the policy below still says no when asked with 4: being transient
  // is needed for a retry but does not grant one by itself.
  EXPECT_TRUE(resilience::is_transient(e));
  EXPECT_FALSE(resilience::RetryPolicy{}.should_retry_for(e, 4, 1s));
}

TEST(Transport, RedirectsAreNotFollowed) {
  fake::Server target;
  fake::Server s;
  // A 307 asks for the same method and body to be sent again elsewhere. Following it would carry
  // the key and the conversation to another address, so the status must come back as an ordinary
  // error and the second server must see no request.
  s.reply(whole(307, "text/plain", "moved", "Location: " + target.base("/steal") + "\r\n"));
  auto e = anthropic_on(s).complete("", kHello, {}, CancelToken::never()).error();
  const auto* st = e.get<ProviderError::Status>();
  ASSERT_TRUE(st) << e.debug();
  EXPECT_EQ(st->status, 307);
  EXPECT_TRUE(target.requests().empty());
}

TEST(Transport, CancellationInterruptsAStalledTransfer) {
  fake::Server s;
  auto never = s.gate();
  s.reply(fake::Script{fake::Send{chunked_head(200, "text/event-stream") +
                                  chunk("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n")},
                       fake::Wait{never}});
  s.reply(fake::Script{fake::Wait{never}});
  const auto a = openai_on(s);
  CancelToken token;
  // Tells the main thread that the stream is under way. A promise can be set only once and a
  // second set_value would throw, so the script must send exactly one piece of text.
  std::promise<void> first_text;
  // The call borrows the token and the promise by reference. Both are declared before the future,
  // which waits for its thread when destroyed, so they outlive the call on every way out of the
  // test.
  auto call = std::async(std::launch::async, [&] {
    return a.complete_streaming(
        "", kHello, {}, [&](std::string_view) { first_text.set_value(); }, token);
  });
  // Without this wait the cancel could come before the request was even sent, and the test would
  // not reach a transfer stalled in the body.
  first_text.get_future().wait();
  const auto cancelled_at = std::chrono::steady_clock::now();
  token.cancel();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());

  CancelToken before_head;
  auto waiting =
      std::async(std::launch::async, [&] { return a.complete("", kHello, {}, before_head); });
  // Two counts the first call's request as well. Once the server has the second one, the client is
  // waiting for a response head, which is the moment this half wants to interrupt.
  ASSERT_TRUE(s.wait_requests(2));
  before_head.cancel();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().error().is_cancelled());
}

TEST(ReplyCap, AnswersPastTheCapFailAsBodyErrors) {
  // Every adapter reads a service's answer, whole or streamed, up to kMaxReplyBytes: one
  // that goes past it fails as a body error (not retried), and a stream has handed on no
  // more text than the cap when it stops.
  constexpr std::size_t kCap = resilience::kMaxReplyBytes;
  // Pieces of 1 MiB; two more than fit in the cap are sent. With a cap of 67108864 bytes that is
  // 64 + 2 = 66 pieces, so the text alone goes past it, whatever the wrapping adds.
  const std::string piece(1u << 20, 'x');
  const std::size_t pieces = kCap / piece.size() + 2;
  // The oversized answer is otherwise well formed, so size is the only reason for it to fail.
  const auto whole_json = [&](std::string_view before, std::string_view after) {
    return whole(200, "application/json",
                 fmt::format("{}{}{}", before, std::string(kCap + piece.size(), 'x'), after));
  };
  // A stream of events, each carrying one piece, as chunks.
  const auto events = [&](std::string_view type, std::string_view before, std::string_view after) {
    // With empty `before` and `after` the result is one endless line with no line feed. That case
    // checks that a line still being gathered counts towards the cap, although no event is ever
    // completed.
    std::string r = chunked_head(200, type);
    for (std::size_t i = 0; i < pieces; ++i)
      r += chunk(fmt::format("{}{}{}", before, piece, after));
    return r + last_chunk();
  };
  using Call = std::function<std::optional<ProviderError>(const fake::Server&, const OnText&)>;
  // Generic because completions and web searches return different result types; it reduces both to
  // an error or nothing, which lets the table hold them as one kind of call.
  const auto error_of = [](auto result) -> std::optional<ProviderError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Call openai_whole = [&](const fake::Server& s, const OnText&) {
    return error_of(openai_on(s).complete("", kHello, {}, CancelToken::never()));
  };
  const Call openai_stream = [&](const fake::Server& s, const OnText& on_text) {
    return error_of(openai_on(s).complete_streaming("", kHello, {}, on_text, CancelToken::never()));
  };
  const Call anthropic_whole = [&](const fake::Server& s, const OnText&) {
    return error_of(anthropic_on(s).complete("", kHello, {}, CancelToken::never()));
  };
  const Call anthropic_stream = [&](const fake::Server& s, const OnText& on_text) {
    return error_of(
        anthropic_on(s).complete_streaming("", kHello, {}, on_text, CancelToken::never()));
  };
  const Call anthropic_search = [&](const fake::Server& s, const OnText&) {
    return error_of(anthropic_on(s).web_search("q", 3, CancelToken::never()));
  };
  const Call ollama_whole = [&](const fake::Server& s, const OnText&) {
    return error_of(ollama_on(s).complete("", kHello, {}, CancelToken::never()));
  };
  const Call ollama_stream = [&](const fake::Server& s, const OnText& on_text) {
    return error_of(ollama_on(s).complete_streaming("", kHello, {}, on_text, CancelToken::never()));
  };
  // The response is a function, not a string, so each answer of more than 64 MiB is built when its
  // turn comes instead of all of them being held at once.
  struct Case {
    std::string name;
    std::function<std::string()> response;
    Call call;
  };
  const Case cases[] = {
      {"openai whole",
       [&] { return whole_json(R"({"choices":[{"message":{"content":")", R"("}}]})"); },
       openai_whole},
      {"openai stream",
       [&] {
         return events("text/event-stream", R"(data: {"choices":[{"delta":{"content":")",
                       "\"}}]}\n\n");
       },
       openai_stream},
      {"openai stream of one line", [&] { return events("text/event-stream", "", ""); },
       openai_stream},
      {"anthropic whole",
       [&] { return whole_json(R"({"content":[{"type":"text","text":")", R"("}]})"); },
       anthropic_whole},
      {"anthropic stream",
       [&] {
         return events(
             "text/event-stream",
             "event: content_block_delta\ndata: "
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")",
             "\"}}\n\n");
       },
       anthropic_stream},
      {"anthropic web search",
       [&] { return whole_json(R"({"content":[{"type":"text","text":")", R"("}]})"); },
       anthropic_search},
      {"ollama whole", [&] { return whole_json(R"({"message":{"content":")", R"("}})"); },
       ollama_whole},
      {"ollama stream",
       [&] { return events("application/x-ndjson", R"({"message":{"content":")", "\"}}\n"); },
       ollama_stream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Server s;
    s.reply(c.response());
    std::size_t handed = 0;
    const auto e = c.call(s, [&](std::string_view p) { handed += p.size(); });
    // Adds a failure and moves on, so the remaining cases still run and the empty optional is not
    // read below.
    if (!e) {
      ADD_FAILURE() << "the oversized answer was taken";
      continue;
    }
    const auto* h = e->get<ProviderError::Http>();
    EXPECT_TRUE(h && h->error.stage == vok_net::http::TransportError::Stage::body) << e->debug();
    EXPECT_TRUE(e->message().starts_with("http: error reading response body")) << e->message();
    // The number is written out, so changing kMaxReplyBytes means changing this text too.
    EXPECT_TRUE(e->message().ends_with(": the body is larger than 67108864 bytes")) << e->message();
    EXPECT_FALSE(resilience::is_transient(*e));
    // Calls that do not stream ignore the callback and leave the count at 0; for the streams this
    // limits how much text may come out before the stop.
    EXPECT_LE(handed, kCap);
  }

  // A failed answer's body past the cap is not read: the detail falls back as for an
  // unreadable body.
  fake::Server s;
  // One byte past the cap is enough. The status must survive, since it was known before the body
  // was read; only the detail is lost.
  s.reply(whole(500, "text/plain", std::string(kCap + 1, 'x')));
  const auto e = anthropic_on(s).complete("", kHello, {}, CancelToken::never()).error();
  const auto* st = e.get<ProviderError::Status>();
  ASSERT_TRUE(st) << e.debug();
  EXPECT_EQ(st->status, 500);
  EXPECT_EQ(st->detail, "request failed");
}

TEST(ImageGeneration, DecodesAndRefusesOversizeAnswers) {
  fake::Server s;
  auto a = openai::OpenAi::create({.base = s.base("/v1"), .model = "gpt-5", .key = "sk-img"});
  // Four base64 characters give three bytes, the "PNG" checked below.
  s.reply(whole(200, "application/json", R"({"data":[{"b64_json":"UE5H"}]})"));
  auto img = a.generate_image("a cat", CancelToken::never());
  ASSERT_TRUE(img) << img.error().message();
  ASSERT_TRUE(*img);
  EXPECT_EQ((*img)->data, "PNG");
  EXPECT_EQ((*img)->media_type, "image/png");
  const auto r = s.requests().at(0);
  EXPECT_EQ(r.path, "/v1/images/generations");
  // The model in the request is not the adapter's own "gpt-5": image generation names a model of
  // its own.
  EXPECT_EQ(
      r.body,
      R"({"model":"gpt-image-2.5-flare","prompt":"a cat","n":1,"response_format":"b64_json","output_format":"png"})");

  struct Case {
    std::string response;
    std::string error;
  };
  // The first response announces 37748737 bytes but sends one, so it must be refused by its
  // declared length, before the body is read. The others are small and well formed: one has no
  // image field, and one has three base64 characters without padding, which is not accepted.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 37748737\r\nConnection: close\r\n\r\n{",
       "openai error: image generation response exceeds the 25 MB image limit"},
      {whole(200, "application/json", R"({"data":[{}]})"),
       "openai error: image generation returned no image bytes"},
      {whole(200, "application/json", R"({"data":[{"b64_json":"UE5"}]})"),
       "openai error: image generation returned invalid base64"},
  };
  for (const auto& c : cases) {
    s.reply(c.response);
    EXPECT_EQ(a.generate_image("p", CancelToken::never()).error().message(), c.error);
  }
  // An answer that grows past the limit while read is refused too.
  std::string big = R"({"data":[{"b64_json":")" + std::string(37'748'736, 'A');
  // A chunked answer declares no length, so the limit has to be checked while reading. The
  // 37,748,736 letters and the opening JSON together go past it. The JSON is left unclosed, so the
  // size error must come before any attempt to parse.
  s.reply(chunked_head(200, "application/json") + chunk(big) + last_chunk());
  EXPECT_EQ(a.generate_image("p", CancelToken::never()).error().message(),
            "openai error: image generation response exceeds the 25 MB image limit");
  // With this model the result is a success holding no image, not an error, so a caller can tell
  // "cannot make images" from "failed to make one". No reply is queued for the call.
  EXPECT_FALSE(openai::OpenAi::create({.base = s.base(), .model = "gpt-4o", .key = "k"})
                   .generate_image("p", CancelToken::never())
                   .value());
}

}  // namespace
}  // namespace vok_model
