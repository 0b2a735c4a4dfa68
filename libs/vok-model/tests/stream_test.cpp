// Stream folding: line splitting across chunks, the chat-completions, Ollama and
// Anthropic folds, tool-argument parsing, usage readers and the JSON text follower.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "stream/anthropic_fold.hpp"
#include "stream/event_lines.hpp"
#include "stream/json_text_field.hpp"
#include "stream/line_splitter.hpp"
#include "stream/ollama_fold.hpp"
#include "stream/openai_fold.hpp"
#include "stream/parse_args.hpp"
#include "stream/usage_readers.hpp"
#include "vok_core/json/codec.hpp"

namespace vok_model::stream {
namespace {

using Value = nlohmann::ordered_json;
Value J(std::string_view text) {
  return vok_core::json::parse(text).value();
}

std::vector<std::string> split(std::vector<std::string_view> chunks) {
  std::vector<std::string> lines;
  LineSplitter s;
  LineHandler h = [&](std::string_view l) -> Result<void> {
    lines.emplace_back(l);
    return {};
  };
  for (auto c : chunks) EXPECT_TRUE(s.feed(c, h));
  EXPECT_TRUE(s.finish(h));
  return lines;
}

TEST(LineSplitter, LinesAcrossChunksAndLastLineWithoutFeed) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split({"data: {\"a\"", ":1}\r\n\r\nev", "ent: x\n", "last  \t"}),
            (V{"data: {\"a\":1}", "", "event: x", "last"}));
  EXPECT_EQ(split({"a\r\r\n", "\n", "b\n"}), (V{"a", "", "b"}));
  EXPECT_EQ(split({"x\n"}), V{"x"});
  // A character split across chunks is joined; invalid bytes become U+FFFD.
  EXPECT_EQ(split({"\xE2\x82", "\xAC\n", "\xff\n"}), (V{"\xE2\x82\xAC", "\xEF\xBF\xBD"}));
  // Within one piece: valid lines pass as they are beside an invalid one, and a piece that
  // ends inside a character still hands on its whole lines.
  EXPECT_EQ(split({"\xC3\xA9\n\xff\nok\n"}), (V{"\xC3\xA9", "\xEF\xBF\xBD", "ok"}));
  EXPECT_EQ(split({"\xC3\xA9\n\xE2\x82", "\xAC\n"}), (V{"\xC3\xA9", "\xE2\x82\xAC"}));
  // A byte above ASCII anywhere in a line, whatever its place in the words the line's end
  // is searched by, and in the line just before or after it.
  for (std::size_t at = 0; at < 40; ++at) {
    for (std::size_t size : {at + 1, at + 2, at + 9, at + 17, std::size_t{24}, std::size_t{48}}) {
      if (size <= at) continue;
      std::string bad(size, 'a'), good(size, 'b');
      bad[at] = '\xff';
      good.replace(at, 1, "\xC3\xA9");
      const std::string repaired = bad.substr(0, at) + "\xEF\xBF\xBD" + bad.substr(at + 1);
      const std::string piece = "x\n" + bad + "\n" + good + "\n" + bad + "\ny\n";
      EXPECT_EQ(split({piece}), (V{"x", repaired, good, repaired, "y"})) << at << " " << size;
    }
  }
}

TEST(LineSplitter, HandlerErrorStopsFeeding) {
  LineSplitter s;
  int calls = 0;
  LineHandler h = [&](std::string_view) -> Result<void> {
    ++calls;
    return std::unexpected(ProviderError::api("p", "stop"));
  };
  EXPECT_FALSE(s.feed("a\nb\nc\n", h));
  EXPECT_EQ(calls, 1);
}

TEST(ParseArgs, EmptyBlankValidAndBroken) {
  EXPECT_EQ(parse_args("openai", "t", "").value(), Value::object());
  EXPECT_EQ(parse_args("openai", "t", " \n\t").value(), Value::object());
  EXPECT_EQ(parse_args("openai", "t", " {\"a\":1} ").value(), J(R"({"a":1})"));
  auto bad = parse_args("openai", "files__read", "{}x");
  ASSERT_FALSE(bad);
  const auto* m = bad.error().get<ProviderError::Malformed>();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->detail.starts_with("arguments for `files__read` are not valid JSON ("))
      << m->detail;
}

TEST(UsageReaders, OpenAiAndAnthropic) {
  auto u = openai_usage(J(
      R"({"prompt_tokens":10,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":4}})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (Usage{10, 3, true, 4, 0}));
  EXPECT_FALSE(openai_usage(J(R"({"prompt_tokens":10})")));
  EXPECT_FALSE(openai_usage(Value()));
  const auto a = J(
      R"({"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":20})");
  EXPECT_EQ(anthropic_usage(a, std::nullopt), (Usage{130, 5, true, 100, 20}));
  EXPECT_EQ(anthropic_usage(a, 7u).completion_tokens, 7u);
  EXPECT_EQ(anthropic_usage(J(R"({"output_tokens":5})"), std::nullopt), Usage{});
}

TEST(OpenAiFold, InterleavedCallsTextAndUsage) {
  OpenAiFold fold;
  std::string seen;
  OnText on_text = [&](std::string_view p) { seen += p; };
  for (
      std::string_view chunk : {
          R"({"choices":[{"delta":{"content":"Hel"}}]})",
          R"({"choices":[{"delta":{"content":""}}]})",
          R"({"choices":[{"delta":{"content":"lo","tool_calls":[{"index":1,"id":"b","function":{"name":"web__fetch","arguments":"{\"u\":"}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"files__","arguments":"{"}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"1}"}},{"function":{"name":"read","arguments":"}"}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"name":"x"}}]}}]})",
          R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}})",
          R"({"choices":[],"usage":{"prompt_tokens":9}})",
      })
    ASSERT_TRUE(fold.feed(J(chunk), on_text));
  auto c = std::move(fold).finish();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->text, "Hello");
  EXPECT_EQ(seen, "Hello");
  ASSERT_EQ(c->tool_calls.size(), 3u);
  EXPECT_EQ(c->tool_calls[0].id, "b");
  EXPECT_EQ(c->tool_calls[0].name, "web.fetch");
  EXPECT_EQ(c->tool_calls[0].arguments, J(R"({"u":1})"));
  EXPECT_EQ(c->tool_calls[1].id, "call_0");
  EXPECT_EQ(c->tool_calls[1].name, "files.read");
  EXPECT_EQ(c->tool_calls[2].id, "call_3");
  EXPECT_EQ(c->tool_calls[2].arguments, Value::object());
  EXPECT_EQ(c->usage, (Usage{7, 2, true, 0, 0}));
}

TEST(OpenAiFold, ErrorChunkBadArgumentsAndNoUsage) {
  OpenAiFold fold;
  auto e = fold.feed(J(R"({"error":{"message":"quota"}})"), nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "openai error: quota");
  EXPECT_EQ(OpenAiFold().feed(J(R"({"error":"x"})"), nullptr).error().message(),
            "openai error: stream error");

  OpenAiFold broken;
  ASSERT_TRUE(broken.feed(
      J(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"t","arguments":"{x"}}]}}]})"),
      nullptr));
  auto r = std::move(broken).finish();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().get<ProviderError::Malformed>());

  auto empty = OpenAiFold().finish();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->usage.unknown());
}

TEST(OllamaFold, CallsNumberedAcrossTheAnswerAndFinalCounts) {
  OllamaFold fold;
  std::string seen;
  OnText on_text = [&](std::string_view p) { seen += p; };
  ASSERT_TRUE(fold.feed(J(R"({"message":{"content":"Hi "}})"), on_text));
  ASSERT_TRUE(fold.feed(
      J(R"({"message":{"content":"","tool_calls":[{"function":{"name":"files__read","arguments":"{\"p\":1}"}},{"function":{"name":"a"}}]}})"),
      on_text));
  ASSERT_TRUE(fold.feed(
      J(R"({"message":{"tool_calls":[{"function":{"name":"b","arguments":{"k":true}}}]},"done":true,"prompt_eval_count":12,"eval_count":4})"),
      on_text));
  auto c = std::move(fold).finish();
  EXPECT_EQ(seen, "Hi ");
  ASSERT_EQ(c.tool_calls.size(), 3u);
  EXPECT_EQ(c.tool_calls[0].id, "call_0");
  EXPECT_EQ(c.tool_calls[0].name, "files.read");
  EXPECT_EQ(c.tool_calls[0].arguments, J(R"({"p":1})"));
  EXPECT_EQ(c.tool_calls[1].arguments, Value::object());
  EXPECT_EQ(c.tool_calls[2].id, "call_2");
  EXPECT_EQ(c.tool_calls[2].arguments, J(R"({"k":true})"));
  EXPECT_EQ(c.usage, (Usage{12, 4, true, 0, 0}));

  OllamaFold bad;
  EXPECT_EQ(bad.feed(J(R"({"error":"model not found"})"), on_text).error().message(),
            "ollama error: model not found");
  EXPECT_FALSE(bad.feed(
      J(R"({"message":{"tool_calls":[{"function":{"name":"t","arguments":"{"}}]}})"), on_text));
  OllamaFold no_counts;
  ASSERT_TRUE(no_counts.feed(J(R"({"done":true,"prompt_eval_count":3})"), on_text));
  EXPECT_TRUE(std::move(no_counts).finish().usage.unknown());
}

TEST(AnthropicFold, EventsFoldIntoTextCallsAndUsage) {
  AnthropicFold fold;
  std::vector<std::string> pieces;
  OnText on_text = [&](std::string_view p) { pieces.emplace_back(p); };
  for (
      std::string_view e : {
          R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1}}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"b"}})",
          R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"files__read"}})",
          R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","name":"x"}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"b\""}})",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":1}"}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":":2}"}})",
          R"({"type":"content_block_delta","index":7,"delta":{"type":"input_json_delta","partial_json":"zzz"}})",
          R"({"type":"message_delta","usage":{"output_tokens":25}})",
          R"({"type":"ping"})",
      })
    ASSERT_TRUE(fold.feed(J(e), on_text)) << e;
  auto c = std::move(fold).finish();
  ASSERT_TRUE(c);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->text, "ab");
  ASSERT_EQ(c->tool_calls.size(), 2u);
  EXPECT_EQ(c->tool_calls[0].name, "files.read");
  EXPECT_EQ(c->tool_calls[0].arguments, J(R"({"a":1})"));
  EXPECT_EQ(c->tool_calls[1].id, "call_0");
  EXPECT_EQ(c->tool_calls[1].arguments, J(R"({"b":2})"));
  EXPECT_EQ(c->usage, (Usage{10, 25, true, 0, 0}));
}

TEST(AnthropicFold, ErrorEvents) {
  struct Case {
    std::string_view event;
    std::string text;
    bool overloaded;
  };
  const Case cases[] = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "anthropic is overloaded: Overloaded", true},
      {R"({"type":"error","error":{"type":"rate_limit_error","message":"slow"}})",
       "anthropic is overloaded: slow", true},
      {R"({"type":"error","error":{"type":"api_error","message":"m"}})",
       "anthropic is overloaded: m", true},
      {R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})",
       "anthropic error: bad", false},
      {R"({"type":"error"})", "anthropic error: stream error", false},
  };
  for (const auto& c : cases) {
    AnthropicFold fold;
    auto r = fold.feed(J(c.event), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(r.error().get<ProviderError::Overloaded>() != nullptr, c.overloaded);
  }
  AnthropicFold cut;
  ASSERT_TRUE(cut.feed(
      J(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"t"}})"),
      nullptr));
  ASSERT_TRUE(cut.feed(
      J(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"),
      nullptr));
  EXPECT_FALSE(std::move(cut).finish());
}

TEST(JsonTextField, FollowsTheMemberAcrossFragments) {
  JsonTextField f("text");
  EXPECT_EQ(f.push(R"({"te)"), "");
  EXPECT_EQ(f.push(R"(xt": "Hel)"), "Hel");
  EXPECT_EQ(f.push(R"(lo\u00e9\n")"), "lo\xC3\xA9\n");
  EXPECT_EQ(f.push("}"), "");
}

TEST(JsonTextField, DepthTypesAndSurrogates) {
  struct Case {
    std::string_view json;
    std::string out;
  };
  const Case cases[] = {
      {R"({"a":{"text":"no"},"b":1})", ""},
      {R"({"text":5})", ""},
      {R"({"k":"text","text":"yes"})", "yes"},
      {R"({"text":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"text":"\ud83d\u0041"})", "A"},
      {R"({"text":"\ude00"})", "\xEF\xBF\xBD"},
      {R"({"text":"\"\\\/\t\b\f\r"})", "\"\\/\t\b\f\r"},
      {R"({"text":"\uZZZZ!"})", "\xEF\xBF\xBD!"},
  };
  for (const auto& c : cases) {
    JsonTextField f("text");
    std::string got;
    for (char ch : c.json) got += f.push(std::string_view(&ch, 1));  // one byte at a time
    EXPECT_EQ(got, c.out) << c.json;
  }
}

}  // namespace
}  // namespace vok_model::stream

namespace vok_model::stream {
namespace {

// The folds read an event's text through the shape of an earlier event, as a new shape
// (with the strict reader), with simdjson, or with the strict reader alone; every way must
// fold every event alike and refuse every broken one with the strict reader's error.
template <class Fold>
std::string outcome_of(Fold& fold, std::string_view text, bool through_text) {
  std::string seen;
  OnText on_text = [&](std::string_view p) { seen.append("[").append(p).append("]"); };
  Result<void> r;
  if (through_text) {
    r = fold.feed_text(text, on_text);
  } else {
    auto doc = vok_core::json::Doc::parse(text);
    r = doc ? fold.feed(*doc, on_text)
            : Result<void>(std::unexpected(ProviderError::json(doc.error())));
  }
  return r ? seen : "error: " + r.error().message();
}

std::string state_of(OpenAiFold&& f) {
  auto c = std::move(f).finish();
  if (!c) return "finish: " + c.error().message();
  std::string s = c->text + "|" + vok_core::json::to_text(c->usage).value();
  for (const auto& call : c->tool_calls)
    s += "|" + call.id + "," + call.name + "," + vok_core::json::dump(call.arguments);
  return s;
}
std::string state_of(OllamaFold&& f) {
  auto c = std::move(f).finish();
  std::string s = c.text + "|" + vok_core::json::to_text(c.usage).value();
  for (const auto& call : c.tool_calls)
    s += "|" + call.id + "," + call.name + "," + vok_core::json::dump(call.arguments);
  return s;
}
std::string state_of(AnthropicFold&& f) {
  auto c = std::move(f).finish();
  if (!c) return "finish: " + c.error().message();
  std::string s = c->text + "|" + vok_core::json::to_text(c->usage).value();
  for (const auto& call : c->tool_calls)
    s += "|" + call.id + "," + call.name + "," + vok_core::json::dump(call.arguments);
  return s;
}

// Four events of different shapes that every fold passes over. A fold takes the first few
// events that match no shape as new shapes, then only one event in sixteen: after these,
// the events it is fed are read with simdjson (or the strict reader).
const std::string_view kWarmUp[] = {R"({"w":1})", R"({"w":[1]})", R"({"w":{"x":1}})",
                                    R"({"w":true})"};

// Folds `events` through their texts and through the strict reader's documents, event by
// event; adds to `reads` how the texts were read.
template <class Fold>
void expect_same_folding(std::span<const std::string_view> events,
                         EventParser::Reads* reads = nullptr) {
  Fold fast, strict;
  std::string before;
  for (std::string_view e : events) {
    EXPECT_EQ(outcome_of(fast, e, true), outcome_of(strict, e, false)) << e << "\nafter:\n"
                                                                       << before;
    before.append(e).append("\n");
  }
  if (reads) {
    const auto r = fast.parser().reads();
    reads->shaped += r.shaped;
    reads->new_shapes += r.new_shapes;
    reads->simdjson += r.simdjson;
    reads->strict += r.strict;
  }
  EXPECT_EQ(state_of(std::move(fast)), state_of(std::move(strict))) << before;
}

// The text alone (a new shape), after the warm-up (simdjson or the strict reader), and
// after an earlier event (through that event's shape when only string values differ).
template <class Fold>
void expect_read_alike_every_way(std::string_view text, std::string_view earlier,
                                 EventParser::Reads* reads = nullptr) {
  const std::string_view alone[] = {text};
  expect_same_folding<Fold>(alone, reads);
  std::vector<std::string_view> warmed(std::begin(kWarmUp), std::end(kWarmUp));
  warmed.push_back(text);
  expect_same_folding<Fold>(warmed, reads);
  const std::string_view after[] = {earlier, text, earlier};
  expect_same_folding<Fold>(after, reads);
}

template <class Fold>
void expect_read_alike_every_way(std::string_view text) {
  expect_read_alike_every_way<Fold>(text, text);
}

const std::string_view kEdgeTexts[] = {
    // Valid events and edge values.
    R"({"choices":[{"delta":{"content":"a\nb \u00e9 \ud83d\ude00"}}]})",
    R"({"choices":[{"delta":{"content":"one"}}],"choices":[{"delta":{"content":"last wins"}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":-0,"function":{"name":"n","arguments":"{}"}}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":2.0,"id":"x"},{"index":18446744073709551615,"id":"y"}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551616,"id":"z"},{"index":-3}]}}]})",
    R"({"choices":[],"usage":{"prompt_tokens":-0,"completion_tokens":1}})",
    R"({"choices":[],"usage":{"prompt_tokens":4294967297,"completion_tokens":1e-400,"x":1e308}})",
    R"({"message":{"content":"x","tool_calls":[{"function":{"name":"a__b","arguments":{"k":[1,-0,-1,2.5,1e2,"s",null,true,{"d":1,"d":2}]}}}]},"done":true,"prompt_eval_count":3,"eval_count":4})",
    R"({"message":{"tool_calls":[{"function":{"arguments":"{bad"}}]}})",
    R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":-0,"input_tokens":11}}})",
    R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"x"}})",
    R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":1}"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\u0000\t\""}})",
    R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
    R"({"error":{"message":"quota"}})",
    R"({"error":"gone"})",
    R"({"done":true,"prompt_eval_count":3.5,"eval_count":4})",
    "\t {\"choices\":[{\"delta\":{\"content\":\"ws\"}}]} \r",
    R"([1,2,3])",
    R"("just a string")",
    R"(null)",
    // Texts the strict reader refuses.
    R"({"a":"\udc00"})",
    R"({"a":"\ud800"})",
    R"({"a":"\ud800\u0041"})",
    R"({"a":"\uZZZZ"})",
    R"({"a":"\x"})",
    "{\"a\":\"tab\there\"}",
    R"({"a":1e400})",
    R"({"a":01})",
    R"({"a":1.})",
    R"({"a":-})",
    R"({"a":tru})",
    R"({"a":1,})",
    R"([1,])",
    R"({"a":1} x)",
    R"({"a":1}{"b":2})",
    R"({"a" 1})",
    R"({a:1})",
    R"({"a":1)",
    R"({"choices":[{"delta":{"content":"unfinished)",
    "\xC2\xA0{\"a\":1}",
    "",
    " ",
};

TEST(FoldText, EveryReaderFoldsAlike) {
  for (std::string_view text : kEdgeTexts) {
    expect_read_alike_every_way<OpenAiFold>(text);
    expect_read_alike_every_way<OllamaFold>(text);
    expect_read_alike_every_way<AnthropicFold>(text);
  }
  // Nesting: 127 levels are JSON for the strict reader, 128 are not, whatever the size of
  // the event (the fast parser grows its buffers past its first capacity).
  for (std::size_t depth : {126u, 127u, 128u, 129u}) {
    for (std::size_t pad : {0u, 9000u}) {
      const std::string text = "{\"p\":\"" + std::string(pad, 'p') +
                               "\",\"x\":" + std::string(depth - 1, '[') +
                               std::string(depth - 1, ']') + "}";
      expect_read_alike_every_way<OpenAiFold>(text);
    }
  }
}

// Events of one shape whose string values change what the fold reads, where a value read
// as a whole holds strings, and whose values hold escapes, bad escapes and bad UTF-8.
TEST(FoldText, EventsOfOneShapeFoldAlike) {
  const std::vector<std::vector<std::string_view>> anthropic = {
      {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"x"}})",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"text","id":"u","name":"y"}})",
       R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"v","name":"z"}})",
       R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"w","name":"q"}})",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","partial_json":"1}"}})",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})"},
      {R"({"type":"ping"})", R"({"type":"message_stop"})", R"({"type":"error"})"},
      {R"({"type":"message_start","message":{"usage":{"input_tokens":1,"output_tokens":2,"tier":"a"}}})",
       R"({"type":"message_start","message":{"usage":{"input_tokens":1,"output_tokens":2,"tier":"\u00e9\n"}}})"},
      // Text deltas read straight from the shape, beside events of the same structure whose
      // types say otherwise.
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo \u00e9"}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"other_delta","text":"no"}})",
       R"({"type":"content_block_stop","index":0,"delta":{"type":"text_delta","text":"no"}})",
       R"({"type":"error","index":0,"delta":{"type":"text_delta","text":"no"}})"},
      {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"x"}})",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","text":"{}"}})",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"a"}})",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":1}})",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"b","text":"c"}})"},
  };
  for (const auto& events : anthropic) expect_same_folding<AnthropicFold>(events);

  const std::vector<std::vector<std::string_view>> ollama = {
      {R"({"message":{"content":"a","tool_calls":[{"function":{"name":"f","arguments":{"k":"v","n":[1,"x"]}}}]}})",
       R"({"message":{"content":"b","tool_calls":[{"function":{"name":"g","arguments":{"k":"w\"\\","n":[1,"\ud83d\ude00"]}}}]}})",
       R"({"message":{"content":"c","tool_calls":[{"function":{"name":"h","arguments":{"k":"","n":[1,"y"]}}}]}})"},
      {R"({"message":{"content":"x","tool_calls":[{"function":{"name":"f","arguments":"{\"k\":1}"}}]}})",
       R"({"message":{"content":"y","tool_calls":[{"function":{"name":"f","arguments":"{bad"}}]}})"},
      // Text lines read straight from the shape, and lines of the shapes that end an answer.
      {R"({"model":"m","message":{"role":"assistant","content":"Hel"},"done":false})",
       R"({"model":"m","message":{"role":"assistant","content":"lo \u00e9"},"done":false})",
       R"({"model":"m","message":{"role":"assistant","content":""},"done":false})",
       R"({"model":"m","message":{"role":"assistant","content":"x","tool_calls":[]},"done":false})",
       R"({"model":"m","message":{"role":"assistant","content":"y"},"done":true,"prompt_eval_count":3,"eval_count":4})",
       R"({"model":"m","message":{"role":"assistant","content":"z"},"done":false,"error":"e"})"},
      {R"({"message":{"content":1},"done":false})", R"({"message":"text","done":false})",
       R"({"message":{"content":"a","content":"b"},"done":false})",
       R"({"message":{"content":"c"},"done":false,"error":1})"},
  };
  for (const auto& events : ollama) expect_same_folding<OllamaFold>(events);

  // Chat-completions shapes whose structure decides what the fold reads (text alone, or
  // an error, usage or tool calls beside it), taken in turn and each matched again.
  const std::string_view openai_shapes[][2] = {
      {R"({"choices":[{"delta":{"content":"a"}}]})", R"({"choices":[{"delta":{"content":"b"}}]})"},
      {R"({"choices":[{"delta":{"content":"c"}}],"usage":{"prompt_tokens":1}})",
       R"({"choices":[{"delta":{"content":"d"}}],"usage":{"prompt_tokens":2}})"},
      {R"({"choices":[{"delta":{"content":null}}]})",
       R"({"choices":[{"delta":{"content":null}}]})"},
      {R"({"choices":[{"delta":{"content":"e","tool_calls":[]}}]})",
       R"({"choices":[{"delta":{"content":"f","tool_calls":[]}}]})"},
      {R"({"choices":[{"delta":{"content":"g","tool_calls":[{"index":0,"function":{"arguments":"{"}}]}}]})",
       R"({"choices":[{"delta":{"content":"h","tool_calls":[{"index":0,"function":{"arguments":"}"}}]}}]})"},
      {R"({"choices":[{"delta":{"content":"i"}},{"delta":{"content":"j"}}]})",
       R"({"choices":[{"delta":{"content":"k"}},{"delta":{"content":"l"}}]})"},
      {R"({"choices":[{"delta":{"content":"m","content":"n"}}]})",
       R"({"choices":[{"delta":{"content":"o","content":"p"}}]})"},
      {R"({"choices":[{"delta":{"content":"q"}}],"error":{"message":"r"}})",
       R"({"choices":[{"delta":{"content":"s"}}],"error":{"message":"t"}})"},
  };
  std::vector<std::string_view> openai;
  for (const auto& shape : openai_shapes) {
    openai.assign({shape[0], shape[1], shape[1]});
    expect_same_folding<OpenAiFold>(openai);
  }
  openai.clear();
  for (const auto& shape : openai_shapes)
    if (!shape[0].contains("error")) openai.insert(openai.end(), {shape[0], shape[1]});
  openai.insert(openai.end(), {openai_shapes[0][0], openai_shapes[0][1]});
  expect_same_folding<OpenAiFold>(openai);

  const std::string_view base =
      R"({"id":"c","choices":[{"delta":{"content":"plain"}}],"choices":[{"delta":{"content":"x"}}]})";
  const std::string_view contents[] = {
      "",
      "a b",
      R"(\n\t\"\\\/\b\f\r)",
      R"(\u00e9\u00E9)",
      R"(\ud83d\ude00)",
      R"(\u0000)",
      "\xC3\xA9\xE2\x82\xAC",
      "\x7F",
      // Refused by the strict reader.
      R"(\ud83d)",
      R"(\ude00)",
      R"(\ud83d\u0041)",
      R"(\ud83dx)",
      R"(\u12)",
      R"(\u12G4)",
      R"(\x)",
      "\\",
      "\x01",
      "\xFF",
      "\xC3",
      "\xED\xA0\x80",
      "\xC0\xAF",
  };
  for (std::string_view content : contents) {
    const std::string text =
        R"({"id":"c","choices":[{"delta":{"content":"plain"}}],"choices":[{"delta":{"content":")" +
        std::string(content) + R"("}}]})";
    const std::string_view events[] = {base, text, base};
    expect_same_folding<OpenAiFold>(events);
  }
}

// A fold gathers its text in a buffer kept per thread: folds alive at the same time, moved
// folds and the folds after them each get their own text, and a completion's text is a
// string of its own size.
TEST(FoldText, FoldsAliveTogetherKeepTheirOwnText) {
  auto event = [](std::string_view piece) {
    return fmt::format(R"({{"message":{{"content":"{}"}}}})", piece);
  };
  const std::string long_text(100'000, 'x');
  {
    OllamaFold first;
    ASSERT_TRUE(first.feed_text(event(long_text), nullptr));
    OllamaFold second;
    ASSERT_TRUE(second.feed_text(event("b"), nullptr));
    ASSERT_TRUE(first.feed_text(event("y"), nullptr));
    OllamaFold moved = std::move(second);
    ASSERT_TRUE(moved.feed_text(event("c"), nullptr));
    EXPECT_EQ(std::move(first).finish().text, long_text + "y");
    EXPECT_EQ(std::move(moved).finish().text, "bc");
  }
  OllamaFold after;  // takes the long buffer the folds above left
  ASSERT_TRUE(after.feed_text(event("z"), nullptr));
  const Completion c = std::move(after).finish();
  EXPECT_EQ(c.text, "z");
  EXPECT_LT(c.text.capacity(), 100u);
}

// A string value is searched for its end sixteen bytes at a time: each byte that ends the
// search or changes how the value is read, at every place in a long value and its steps.
TEST(FoldText, EveryByteOfALongValueAtEveryPlaceFoldsAlike) {
  const std::string base =
      R"({"choices":[{"delta":{"content":")" + std::string(48, 'v') + R"("}}]})";
  const std::string_view bytes[] = {"\\\"", "\\\\", "\\n",  "\"",   "\\",       "\x01", "\x1F",
                                    " ",    "\x7F", "\x80", "\x9F", "\xC3\xA9", "\xFF", "\xE2\x82"};
  const std::size_t content = base.find("vvv");
  for (const std::string_view b : bytes) {
    for (std::size_t at = 0; at <= 48; ++at) {
      std::string text = base;
      text.replace(content + at, std::min(b.size(), 48 - at), b);
      expect_read_alike_every_way<OpenAiFold>(text, base);
    }
  }
}

TEST(FoldText, MutatedEventsFoldAlike) {
  const std::string_view bases[] = {
      R"({"id":"c","choices":[{"index":0,"delta":{"content":"w \"q\" \u00e9","tool_calls":[{"index":1,"id":"i","function":{"name":"f","arguments":"{\"a\":[1,2.5,-3]}"}}]}}],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
      R"({"model":"m","message":{"role":"assistant","content":"x","tool_calls":[{"function":{"name":"a","arguments":{"k":[true,null,-0.5,"s"]}}}]},"done":true,"prompt_eval_count":1,"eval_count":2})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi\n"}})",
  };
  const std::string alphabet = "{}[]\",:\\ -0123456789.eEtrufalsnu\x01\xC3\xA9\xFF";
  // What an edit inside a string value inserts: escapes good and bad, bytes the strict
  // reader refuses there.
  const std::string_view in_string[] = {
      "\\n", "\\u00e9", "\\ud83d\\ude00", "\\ud83d",  "\\udc00", "\\u12", "\\x", "\\\"", "\\\\",
      "\"",  "\\",      "\x01",           "\xC3\xA9", "\xFF",    "-0",    "}"};
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // The places inside string values: after each `":"` up to the closing quote.
  auto string_places = [](std::string_view text) {
    std::vector<std::size_t> places;
    for (auto at = text.find("\":\""); at != std::string_view::npos;
         at = text.find("\":\"", at + 1)) {
      std::size_t end = at + 3;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      for (std::size_t p = at + 3; p <= end && p <= text.size(); ++p) places.push_back(p);
    }
    return places;
  };
  EventParser::Reads reads;
  for (int round = 0; round < 1500; ++round) {
    const std::string_view base = bases[round % 3];
    std::string text(base);
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      if (round % 2 == 0) {
        const std::size_t at = next() % text.size();
        switch (next() % 3) {
          case 0:
            text[at] = alphabet[next() % alphabet.size()];
            break;
          case 1:
            text.insert(at, 1, alphabet[next() % alphabet.size()]);
            break;
          default:
            text.erase(at, 1);
            break;
        }
      } else if (const auto places = string_places(text); !places.empty()) {
        text.insert(places[next() % places.size()], in_string[next() % std::size(in_string)]);
      }
    }
    expect_read_alike_every_way<OpenAiFold>(text, base, &reads);
    expect_read_alike_every_way<OllamaFold>(text, base, &reads);
    expect_read_alike_every_way<AnthropicFold>(text, base, &reads);
  }
  // Every way of reading was taken, and often.
  EXPECT_GT(reads.shaped, 1000u);
  EXPECT_GT(reads.new_shapes, 1000u);
  EXPECT_GT(reads.simdjson, 1000u);
  EXPECT_GT(reads.strict, 1000u);
}

// Bodies read as the adapters read them, events of the last shape straight from the piece
// (SseEvents, NdjsonLines), and as a plain line handler is handed the lines the splitter cuts:
// alike wherever a body is cut into two reads and for reads of a few bytes, so lines and
// characters split across reads, "\r\n" split between them and events longer than a read.
template <class Lines>
struct LinesOnly {
  Lines& lines;
  Result<void> operator()(std::string_view line) { return lines(line); }
};

template <class Lines>
struct CountedLines {
  Lines& lines;
  std::size_t& read;  // bytes read straight from pieces
  Result<void> operator()(std::string_view line) { return lines(line); }
  Result<std::size_t> read_lines(std::string_view rest) {
    const std::size_t n = VOK_TRY(lines.read_lines(rest));
    read += n;
    return n;
  }
};

template <class Fold, template <class> class Lines>
std::string fold_pieces(const std::vector<std::string_view>& pieces, bool from_pieces,
                        std::size_t* read = nullptr) {
  Fold fold;
  std::string seen;
  OnText on_text = [&](std::string_view p) { seen.append("[").append(p).append("]"); };
  Lines<Fold> lines(fold, on_text);
  LineSplitter splitter;
  std::size_t ignored = 0;
  Result<void> r;
  auto run = [&](auto&& handler) {
    for (const std::string_view p : pieces)
      if (r = splitter.feed(p, handler); !r) return;
    r = splitter.finish(handler);
  };
  if (from_pieces)
    run(CountedLines<Lines<Fold>>{lines, read ? *read : ignored});
  else
    run(LinesOnly<Lines<Fold>>{lines});
  if (!r) return seen + "|error: " + r.error().message();
  return seen + "|" + state_of(std::move(fold));
}

template <class Fold, template <class> class Lines>
std::string expect_every_cut_alike(std::string_view body) {
  const std::string cut = fold_pieces<Fold, Lines>({body}, false);
  std::size_t read = 0;
  EXPECT_EQ((fold_pieces<Fold, Lines>({body}, true, &read)), cut);
  EXPECT_GT(read, 0u) << "no event was read straight from the piece";
  for (std::size_t at = 0; at <= body.size(); ++at)
    EXPECT_EQ((fold_pieces<Fold, Lines>({body.substr(0, at), body.substr(at)}, true)), cut)
        << "cut at " << at << ": " << body.substr(0, at);
  for (const std::size_t size : {1, 2, 3, 7, 16, 61}) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < body.size(); at += size) pieces.push_back(body.substr(at, size));
    EXPECT_EQ((fold_pieces<Fold, Lines>(pieces, true)), cut) << "reads of " << size;
  }
  return cut;
}

std::string sse_of(std::initializer_list<std::string_view> lines) {
  std::string body;
  for (const std::string_view l : lines) body.append(l);
  return body;
}

TEST(EventLines, ServerSentEventsReadFromThePieceFoldAsCutLines) {
  const std::string long_text(100, 'L');
  const std::string openai = sse_of({
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\n",
      "data:{\"choices\":[{\"delta\":{\"content\":\"lo \\u00e9\"}}]}\n\n",
      "data: "
      "\t{\"choices\":[{\"delta\":{\"content\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"" + long_text + "\"}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}  \r\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\r\r\n\r\n\n",
      "event: ping\n: a comment\n\n",
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":"
      "{\"name\":\"f\",\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":"
      "{\"name\":\"\",\"arguments\":\":1}\"}}]}}]}\n\n",
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"z\"}}]}\n",
      "data: [DONE]\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"end\"}}]}  ",
  });
  const std::string folded = expect_every_cut_alike<OpenAiFold, SseEvents>(openai);
  EXPECT_TRUE(folded.starts_with("[Hel][lo \xC3\xA9][\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80][" +
                                 long_text + "][\xEF\xBF\xBD][x][y][z][end]|"))
      << folded;
  EXPECT_NE(folded.find("|c1,f,{\"a\":1}"), std::string::npos) << folded;

  const std::string anthropic = sse_of({
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":"
      "{\"input_tokens\":3,\"output_tokens\":1}}}\n\n",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"a\xC3\xA9\"}}\r\n\r\n",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"b\\n\"}}\n\n",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"other_delta\",\"text\":\"no\"}}\n\n",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
          long_text + "\"}}\n\n",
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"end_turn\"},\"usage\":{\"output_tokens\":9}}\n\n",
  });
  EXPECT_TRUE((expect_every_cut_alike<AnthropicFold, SseEvents>(anthropic))
                  .starts_with("[a\xC3\xA9][b\n][" + long_text + "]|"));

  // A line that holds an event of the shape and more, or a string the strict reader
  // refuses, ends the stream with that reader's error, wherever the reads are cut.
  for (const std::string_view bad : {"}x", "}}", ",", " x"}) {
    const std::string body = sse_of({
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}" + std::string(bad) + "\n\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\n\n",
    });
    EXPECT_TRUE((expect_every_cut_alike<OpenAiFold, SseEvents>(body)).starts_with("[a][b]|error: "))
        << bad;
  }
  const std::string control = sse_of({
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"c\rd\"}}]}\n\n",
  });
  EXPECT_TRUE(
      (expect_every_cut_alike<OpenAiFold, SseEvents>(control)).starts_with("[a][b]|error: "));
}

TEST(EventLines, NdjsonLinesReadFromThePieceFoldAsCutLines) {
  const std::string body = sse_of({
      "{\"message\":{\"content\":\"He\"},\"done\":false}\r\n",
      "{\"message\":{\"content\":\"llo \xE2\x82\xAC\"},\"done\":false}\n\n\r\n",
      "   \n",
      "{\"message\":{\"content\":\"\\\"q\\\"\"},\"done\":false}\n",
      "{\"message\":{\"content\":\"\xC3\"},\"done\":false}\n",
      "{\"message\":{\"content\":\"!\"},\"done\":false} \n",
      "{\"message\":{\"content\":\"\",\"tool_calls\":[{\"function\":{\"name\":\"f\","
      "\"arguments\":{\"a\":1}}}]},\"done\":false}\n",
      "{\"done\":true,\"prompt_eval_count\":4,\"eval_count\":5}\n",
  });
  const std::string folded = expect_every_cut_alike<OllamaFold, NdjsonLines>(body);
  EXPECT_TRUE(folded.starts_with("[He][llo \xE2\x82\xAC][\"q\"][\xEF\xBF\xBD][!]|")) << folded;
  EXPECT_NE(folded.find("|call_0,f,{\"a\":1}"), std::string::npos) << folded;
}

// Folding many calls of distinct indexes against as many fragments of one call: the fold
// finds a call through a map, so the distinct indexes cost only the map's inserts and the
// memory of the calls (about 2.5 times the time under the sanitizers; up to 8 times on a
// virtual machine where each fresh page of memory costs tens of microseconds). A look-up
// that walks the calls takes n/2 steps per event, over a hundred times the time
// (200,000 indexes took 38 s). The two are timed in turns, so a busy machine slows both
// alike. Every event of both also carries its own sequence number, so that none is read
// through the shape of the one before and both are parsed alike.
template <class Fold>
double fold_seconds(const std::vector<std::string>& events) {
  Fold fold;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& e : events) EXPECT_TRUE(fold.feed_text(e, nullptr));
  const auto end = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::move(fold).finish());
  return std::chrono::duration<double>(end - start).count();
}

// One event of the scaling case: `head`, the call's index, `middle`, the event's sequence
// number and the closing brace. Appended, not formatted: formatting the 800,000 events was a
// seventh of the case's time under the sanitizers.
std::string scaling_event(std::string_view head, std::size_t index, std::string_view middle,
                          std::size_t seq) {
  std::string e;
  e.reserve(head.size() + middle.size() + 2 * 20 + 1);
  e += head;
  e += std::to_string(index);
  e += middle;
  e += std::to_string(seq);
  e += '}';
  return e;
}

template <class Fold>
double distinct_over_same(const std::vector<std::string>& distinct,
                          const std::vector<std::string>& same) {
  double d = 1e9, s = 1e9;
  for (int turn = 0; turn < 2; ++turn) {
    d = std::min(d, fold_seconds<Fold>(distinct));
    s = std::min(s, fold_seconds<Fold>(same));
  }
  return d / s;
}

TEST(FoldScaling, ManyDistinctCallIndexesFoldInLinearTime) {
  constexpr std::size_t n = 200'000;
  auto openai_events = [](std::size_t count, bool distinct) {
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      out.push_back(scaling_event(R"({"choices":[{"delta":{"tool_calls":[{"index":)",
                                  distinct ? count - i : 7,
                                  R"(,"function":{"name":"t"}}]}}],"seq":)", i));
    return out;
  };
  const double openai =
      distinct_over_same<OpenAiFold>(openai_events(n, true), openai_events(n, false));
  EXPECT_LT(openai, 25.0);

  auto anthropic_events = [](std::size_t count, bool distinct) {
    std::vector<std::string> out;
    out.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i)
      out.push_back(
          scaling_event(R"({"type":"content_block_start","index":)", distinct ? i : 7,
                        R"(,"content_block":{"type":"tool_use","id":"c","name":"t"},"seq":)", i));
    for (std::size_t i = 0; i < count; ++i)
      out.push_back(
          scaling_event(R"({"type":"content_block_delta","index":)", distinct ? count - 1 - i : 7,
                        R"(,"delta":{"type":"input_json_delta","partial_json":" "},"seq":)", i));
    return out;
  };
  const double anthropic = distinct_over_same<AnthropicFold>(anthropic_events(n / 2, true),
                                                             anthropic_events(n / 2, false));
  EXPECT_LT(anthropic, 25.0);
  std::cout << "distinct/same index fold time: chat completions " << openai << ", anthropic "
            << anthropic << "\n";

  // The calls keep the order of their first appearance.
  OpenAiFold fold;
  for (const auto& e : openai_events(3, true)) ASSERT_TRUE(fold.feed_text(e, nullptr));
  std::vector<std::uint64_t> order;
  for (const auto& c : fold.calls()) order.push_back(c.index);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 2, 1}));
}

}  // namespace
}  // namespace vok_model::stream
