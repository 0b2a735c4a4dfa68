// The approval records' JSON forms (requests, decisions, lasting grants), call previews and
// the grant class of a call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_runtime/approval/decision.hpp"
#include "vok_runtime/approval/grant_class.hpp"
#include "vok_runtime/approval/lasting_grant.hpp"
#include "vok_runtime/approval/preview.hpp"
#include "vok_runtime/approval/request.hpp"
#include "vok_store/scrub.hpp"

namespace vok_runtime::approval {
namespace {

namespace json = vok_core::json;
using json::Value;
using vok_core::ActionDescriptor;
using vok_core::RiskTier;

Value parse(std::string_view text) {
  return Value::parse(text);
}

template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("(read)") : r.error().message();
}

ApprovalRequest plain_request() {
  ApprovalRequest r;
  r.action = "files.write";
  r.summary = "Write a file";
  r.risk = RiskTier::Mutate;
  r.input = parse(R"({"path":"a.md"})");
  r.grant_class = "files.write";
  r.preview = R"(files.write(path="a.md"))";
  return r;
}

// ---- requests ----

TEST(ApprovalRequest, WithoutOptionalPartsWritesExactlySixKeys) {
  EXPECT_EQ(*json::to_text(plain_request()),
            R"({"action":"files.write","summary":"Write a file","risk":"mutate",)"
            R"("input":{"path":"a.md"},"class":"files.write",)"
            R"j("preview":"files.write(path=\"a.md\")"})j");
}

TEST(ApprovalRequest, WritesEveryKeyInItsOrder) {
  ApprovalRequest r = plain_request();
  r.invocation = "inv-1";
  r.project = "proj-1";
  r.agent = "";  // present though empty: still written
  r.task = "task-9";
  r.ask_each_time = true;
  r.cut_short = true;
  r.target = ".git/a.md";
  r.risk = RiskTier::Observe;
  EXPECT_EQ(*json::to_text(r),
            R"({"invocation":"inv-1","project":"proj-1","action":"files.write",)"
            R"("summary":"Write a file","risk":"observe","input":{"path":"a.md"},)"
            R"j("class":"files.write","preview":"files.write(path=\"a.md\")",)j"
            R"("target":".git/a.md","agent":"",)"
            R"("task":"task-9","ask_each_time":true,"cut_short":true})");
  EXPECT_EQ(*json::from_text<ApprovalRequest>(*json::to_text(r)), r);
}

TEST(ApprovalRequest, ReadsTheSixRequiredKeysInAnyOrderAndIgnoresOthers) {
  const auto r = json::from_text<ApprovalRequest>(
      R"({"preview":"p","class":"c","input":[1],"risk":"read","summary":"s","action":"a",)"
      R"("colour":"blue","agent":null})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->action, "a");
  EXPECT_EQ(r->summary, "s");
  EXPECT_EQ(r->risk, RiskTier::Read);
  EXPECT_EQ(r->input, parse("[1]"));
  EXPECT_EQ(r->grant_class, "c");
  EXPECT_EQ(r->preview, "p");
  EXPECT_FALSE(r->invocation || r->project || r->agent || r->task);
  EXPECT_FALSE(r->ask_each_time);
  EXPECT_FALSE(r->cut_short);
}

TEST(ApprovalRequest, RefusesMissingRepeatedAndMalformedMembers) {
  const std::string all =
      R"("action":"a","summary":"s","risk":"mutate","input":{},"class":"c","preview":"p")";
  for (std::string key : {"action", "summary", "risk", "input", "class", "preview"}) {
    Value without = parse("{" + all + "}");
    without.erase(key);
    EXPECT_EQ(read_error<ApprovalRequest>(json::dump(without)), "missing field `" + key + "`");
  }
  EXPECT_EQ(read_error<ApprovalRequest>("{" + all + R"(,"risk":"read"})"),
            "duplicate field `risk`");
  EXPECT_EQ(read_error<ApprovalRequest>(
                R"({"action":"a","summary":"s","risk":"delete","input":{},"class":"c",)"
                R"("preview":"p"})"),
            "unknown variant `delete`, expected one of `read`, `device_read`, `observe`, "
            "`mutate`");
}

// The array form holds the thirteen members in order; the eight up to "preview" are needed
// (null allowed for the two ids), the rest may be left off.
TEST(ApprovalRequest, ReadsTheArrayFormOfItsThirteenMembers) {
  auto read = json::from_value<ApprovalRequest>(
      parse(R"([null,null,"files.write","Write a file","mutate",{"path":"a.md"},)"
            R"j("files.write","files.write(path=\"a.md\")"])j"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, plain_request());
  read = json::from_value<ApprovalRequest>(
      parse(R"(["i","p","a","s","read",1,"c","v","t","ag","tk",true,true])"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->target, std::optional<std::string>("t"));
  EXPECT_TRUE(read->ask_each_time && read->cut_short);

  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([null,null,"a","s","read",1,"c"])",
       "invalid length 7, expected struct ApprovalRequest with 13 elements"},
      {R"([null,null,"a"])", "invalid length 3, expected struct ApprovalRequest with 13 elements"},
      {R"([null,null,"a","s","read",1,"c","v",null,null,null,false,false,1])",
       "invalid length 14, expected fewer elements in array"},
  };
  for (const auto& [text, message] : cases) {
    auto r = json::from_value<ApprovalRequest>(parse(text));
    EXPECT_EQ(r ? std::string("(read)") : r.error().message(), message) << text;
  }
}

// ---- decisions ----

TEST(ApprovalDecision, WritesItsNameAndReadsBothForms) {
  const std::pair<ApprovalDecision, std::string_view> cases[] = {
      {ApprovalDecision::AllowOnce, "allow_once"},
      {ApprovalDecision::AllowSession, "allow_session"},
      {ApprovalDecision::AllowAlways, "allow_always"},
      {ApprovalDecision::Deny, "deny"},
  };
  for (const auto& [decision, name] : cases) {
    EXPECT_EQ(text(decision), name);
    EXPECT_EQ(*json::to_text(decision), fmt::format("\"{}\"", name));
    EXPECT_EQ(*json::from_text<ApprovalDecision>(fmt::format("\"{}\"", name)), decision);
    EXPECT_EQ(*json::from_text<ApprovalDecision>(fmt::format("{{\"{}\":null}}", name)), decision);
  }
}

TEST(ApprovalDecision, RefusesOtherNamesAndForms) {
  EXPECT_EQ(read_error<ApprovalDecision>(R"("allow")"),
            "unknown variant `allow`, expected one of `allow_once`, `allow_session`, "
            "`allow_always`, `deny`");
  for (std::string_view bad : {R"({"deny":true})", R"({"deny":null,"allow_once":null})", "{}", "1",
                               "null", R"(["deny"])", R"("Deny")"})
    EXPECT_FALSE(json::from_text<ApprovalDecision>(bad)) << bad;
}

// ---- lasting grants ----

TEST(LastingGrant, WritesAndRequiresItsFourKeys) {
  const LastingGrant g{"files.write", "files.write", "files.write()", "2026-01-02T03:04:05Z"};
  EXPECT_EQ(*json::to_text(g),
            R"j({"class":"files.write","action":"files.write","preview":"files.write()",)j"
            R"("granted_at":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(*json::from_text<LastingGrant>(*json::to_text(g)), g);
  EXPECT_EQ(read_error<LastingGrant>(R"({"class":"c","action":"a","preview":"p"})"),
            "missing field `granted_at`");
  EXPECT_EQ(read_error<LastingGrant>(R"({"action":"a","preview":"p","granted_at":""})"),
            "missing field `class`");
}

TEST(LastingGrant, TakesClassActionPreviewFromTheRequestAndTheTimeInUtc) {
  using vok_core::time::DateTime;
  const ApprovalRequest r = plain_request();
  // 2026-01-02T03:04:05Z
  constexpr std::int64_t kSecond = 1767323045;
  const std::pair<DateTime, std::string_view> cases[] = {
      {DateTime{kSecond, 0, 0}, "2026-01-02T03:04:05Z"},
      {DateTime{kSecond, 500'000'000, 0}, "2026-01-02T03:04:05.5Z"},
      {DateTime{kSecond, 120'000, 0}, "2026-01-02T03:04:05.00012Z"},
      {DateTime{kSecond, 0, 2 * 3600}, "2026-01-02T03:04:05Z"},  // an offset is dropped
      {DateTime{253402300800, 0, 0}, ""},                        // year 10000
  };
  for (const auto& [at, text] : cases) {
    const LastingGrant g = LastingGrant::create(r, at);
    EXPECT_EQ(g, (LastingGrant{"files.write", "files.write", R"(files.write(path="a.md"))",
                               std::string(text)}));
  }
}

// ---- previews ----

TEST(PreviewCall, RendersTheFirstFourArgumentsInTheirWrittenOrder) {
  const std::string s48(48, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"path":"x.md","text":"one\ntwo","n":5})",
       "a.b(path=\"x.md\", text=\"one\u23CEtwo\", n=5)"},
      {R"("text")", "a.b()"},
      {"[1,2]", "a.b()"},
      {"null", "a.b()"},
      {"{}", "a.b()"},
      {R"({"z":1,"a":2,"m":3,"b":4})", "a.b(z=1, a=2, m=3, b=4)"},
      {R"({"z":1,"a":2,"m":3,"b":4,"c":5})", "a.b(z=1, a=2, m=3, b=4, \u2026)"},
      {R"({"s":")" + s48 + R"("})", "a.b(s=\"" + s48 + "\")"},
      {R"({"s":")" + s48 + R"(y"})", "a.b(s=\"" + s48 + "\u2026\")"},
      {R"({"q":"say \"hi\""})", "a.b(q=\"say \"hi\"\")"},
      {R"({"flag":true,"none":null,"list":[1,"two"]})",
       "a.b(flag=true, none=null, list=[1,\"two\"])"},
      {R"({"o":{"k":"0123456789","l":"0123456789","m":"0123456789"}})",
       "a.b(o={\"k\":\"0123456789\",\"l\":\"0123456789\",\"m\":\"01234567\u2026)"},
  };
  for (const auto& [input, preview] : cases)
    EXPECT_EQ(preview_call("a.b", parse(input)), preview) << input;
}

// A GitHub token in a command longer than a preview's 48 characters of a value: the preview
// cuts it to its prefix and 14 characters, which the scrubber no longer knows as a key.
constexpr std::string_view kToken = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";

ApprovalRequest request_with_token() {
  ApprovalRequest r;
  r.action = "process.start";
  r.summary = "Start a process";
  r.risk = RiskTier::Mutate;
  r.input = Value{{"command", "curl -H 'Authorization: token " + std::string(kToken) + "' x"}};
  r.grant_class = "process.start:curl -h 'authorization: token " + std::string(kToken) + "' x";
  r.preview = preview_call(r.action, *r.input);
  r.target = "notes/" + std::string(kToken);
  return r;
}

bool holds_part_of_token(std::string_view text) {
  if (text.find("ghp_") != std::string_view::npos) return true;
  const std::string_view run = kToken.substr(4);
  for (std::size_t i = 0; i + 8 <= run.size(); ++i)
    if (text.find(run.substr(i, 8)) != std::string_view::npos) return true;
  return false;
}

TEST(ScrubbedRequest, IsScrubbedBeforeItsPreviewIsClipped) {
  const ApprovalRequest asked = request_with_token();
  ASSERT_TRUE(holds_part_of_token(vok_store::scrub::scrub(asked.preview))) << asked.preview;
  const ApprovalRequest shown = scrubbed(asked);
  EXPECT_FALSE(holds_part_of_token(*json::to_text(shown))) << *json::to_text(shown);
  EXPECT_EQ((*shown.input)["command"], "curl -H 'Authorization: token [redacted]' x");
  EXPECT_EQ(shown.preview, preview_call(shown.action, *shown.input));
  EXPECT_EQ(shown.action, asked.action);
  EXPECT_EQ(shown.risk, asked.risk);
  // The request as asked is left as it was, and one without a key comes back the same.
  EXPECT_EQ(asked, request_with_token());
  EXPECT_EQ(scrubbed(plain_request()), plain_request());
}

TEST(LastingGrant, KeepsThePreviewOfTheScrubbedCall) {
  const LastingGrant g = LastingGrant::create(request_with_token(), vok_core::time::DateTime{});
  EXPECT_FALSE(holds_part_of_token(g.preview)) << g.preview;
  EXPECT_EQ(g.preview,
            preview_call("process.start",
                         Value{{"command", "curl -H 'Authorization: token [redacted]' x"}}));
}

TEST(Clip, MarksLineFeedsAndCutsAfterMaxCharacters) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"", 0, ""},
      {"a", 0, "\u2026"},
      {"a\nb", 3, "a\u23CEb"},
      {"a\nbc", 3, "a\u23CEb\u2026"},
      {"a\r\nb", 4, "a\r\u23CEb"},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},  // characters, not bytes
      {"\U0001F600x", 1, "\U0001F600\u2026"},
      {"a\xFF"
       "b",
       3, "a\uFFFDb"},  // an ill-formed byte is one character
  };
  for (const auto& [in, max, out] : cases) EXPECT_EQ(clip(in, max), out) << in;
}

// ---- grant classes ----

TEST(GrantClassFor, UsesTheGrantKeyThenTheProfileRuleThenTheActionName) {
  ActionDescriptor d = ActionDescriptor::create("files.write", "Write", RiskTier::Mutate);
  const ProfileClassRule profile = [](std::string_view action, const Value& input) {
    return fmt::format("profile:{}:{}", action, input.size());
  };
  EXPECT_EQ(grant_class_for(d, parse(R"({"path":"a"})")), "files.write");
  EXPECT_EQ(grant_class_for(d, parse(R"({"path":"a"})"), profile), "profile:files.write:1");

  d.grant = vok_core::GrantKey{"g", {"a", "b"}, true};
  EXPECT_EQ(grant_class_for(d, parse(R"({"a":"  Big   File ","b":3})"), profile), "g:big file@3");
  EXPECT_EQ(grant_class_for(d, parse(R"({"a":"big file","b":3})")), "g:big file@3");
  EXPECT_EQ(grant_class_for(d, parse(R"({"b":3})")), "g:@3");
  // No value at all: the key gives no class.
  EXPECT_EQ(grant_class_for(d, parse(R"({"a":" \t ","b":null})"), profile),
            "profile:files.write:2");
  EXPECT_EQ(grant_class_for(d, parse(R"({"a":" \t ","b":null})")), "files.write");

  d.grant->fold_case = false;
  EXPECT_NE(grant_class_for(d, parse(R"({"a":"Big"})")),
            grant_class_for(d, parse(R"({"a":"big"})")));
}

}  // namespace
}  // namespace vok_runtime::approval
