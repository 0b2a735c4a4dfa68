// Result distillers: the summaries the model reads for each finished call (tools'
// distillers, the built-in results, the common shapes, the whole output, the generic
// summary), the failed-call card, the call digest and the settings read from the
// environment.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/env.hpp"
#include "vok_runtime/distill/distill.hpp"
#include "vok_runtime/distill/summaries.hpp"
#include "vok_test/env_guard.hpp"

namespace vok_runtime::distill {
namespace {

using vok_core::json::Value;
using Ids = std::vector<std::string>;

// Input that does not parse records a non-fatal failure showing the text, then a default Value is
// returned, so the other cases of the calling test still run.
Value parsed(std::string_view text) {
  auto v = vok_core::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Builds a finished call by way of mark_ok, the route on which distill reads the output. The input
// defaults to an empty object, since just the digest test cares about it.
vok_core::Invocation ok_call(std::string action, Value output, Value input = Value::object()) {
  auto inv = vok_core::Invocation::create(action, vok_core::RiskTier::Read, std::move(input));
  inv.mark_ok(std::move(output));
  return inv;
}

// An empty set with the fallback settings given.
DistillerSet plain_set(std::uint32_t whole_below = 0, bool common = true) {
  // inline_rows is not named here, so it keeps its member default, which the tests below expect to
  // be on. A whole_below of 0 turns the whole-output step off, leaving the built-in results, the
  // common shapes and the generic summary.
  return DistillerSet{.distillers = {}, .whole_below = whole_below, .common = common};
}

// One row of a table. The output is a bare pointer to JSON text, so a string built at run time and
// passed with c_str() must outlive the expect_cases call.
struct Case {
  const char* action;
  const char* output;
  std::string summary;
  Ids identifiers;
};

// Runs each row as a successful call. Besides the summary and identifiers it holds every row to ok
// and full confidence, in contrast to the 0.3 of a failed call.
void expect_cases(const std::vector<Case>& cases, const DistillerSet& set) {
  for (const auto& c : cases) {
    const auto card = distill(ok_call(c.action, parsed(c.output)), set);
    EXPECT_EQ(card.summary, c.summary) << c.action << " " << c.output;
    EXPECT_EQ(card.identifiers, c.identifiers) << c.action << " " << c.output;
    EXPECT_TRUE(card.ok);
    EXPECT_EQ(card.confidence, 1.0F);
  }
}

TEST(Distill, BuiltInResults) {
  // One character over the 4000 that diagram.read shows, so the expected text is 4000 characters
  // and an ellipsis.
  const std::string source(4001, 's');
  const std::string source_json = "\"" + source + "\"";
  const std::string read_output = R"({"kind":"mermaid","title":"Flow","version":3,"source":)" +
                                  source_json + R"(,"artifact":"abc123"})";
  // The rows also fix what odd output gives. An array where rules.get expects an object reads as
  // empty fields, giving "[] " and one empty identifier. A version of -1 or none reads as 1, and
  // lines that are not a number read as 0. A rule without an id still adds an empty identifier, so
  // identifiers stay in step with the rules listed. Creating a diagram yields no identifier, while
  // reading one yields its artifact, empty if absent.
  expect_cases(
      {
          {"rules.get", R"({"id":"r1","text":"Use tabs"})", "[r1] Use tabs", {"r1"}},
          {"rules.get", R"([1,2])", "[] ", {""}},
          {"diagram.create",
           R"({"kind":"mermaid","title":"Flow","version":2,"lines":14,"stored":"art:1234"})",
           "stored mermaid diagram \"Flow\" v2 (14 lines) as art:1234",
           {}},
          {"diagram.create",
           R"({"kind":"dot","title":"T","version":-1,"lines":"x"})",
           "stored dot diagram \"T\" v1 (0 lines) as ",
           {}},
          {"rules.lookup", R"({"query":"tabs","rules":[]})", "no bound rule matches \"tabs\"", {}},
          {"rules.lookup",
           R"({"query":"q","rules":[{"id":"a","text":"A"},{"id":"b","text":"B"},{"text":"C"}]})",
           "3 rules: [a] A | [b] B | [] C",
           {"a", "b", ""}},
          {"diagram.read",
           read_output.c_str(),
           "mermaid diagram \"Flow\" v3:\n" + std::string(4000, 's') + "\u2026",
           {"abc123"}},
          {"diagram.read",
           R"({"kind":"dot","title":"T","source":"a\nb"})",
           "dot diagram \"T\" v1:\na\nb",
           {""}},
      },
      plain_set());
}

TEST(Distill, CommonShapesByVerb) {
  // Forty entries, e0 to e39, against a cap of twelve identifiers: the summary must still count
  // all 40, while the identifiers stop at e11.
  std::string forty_entries = R"({"path":"src","entries":[)";
  for (int i = 0; i < 40; ++i) forty_entries += (i ? ",\"e" : "\"e") + std::to_string(i) + "\"";
  forty_entries += "]}";
  Ids first_twelve;
  for (int i = 0; i < 12; ++i) first_twelve.push_back("e" + std::to_string(i));
  // Counts cover every element, but identifiers come just from usable ones: five grep matches give
  // three, and a line of -1 is dropped from "c.c". A numeric count beats the array's size (17
  // against 0), while "many" falls back to it. Edits show +/- when both numbers are present. An
  // exit code that is missing, 1.0 or too big for a signed 64-bit integer reads as "ran" with the
  // identifier "exit=", and exit 0 gives no identifier. A summary of 5 is not text, so stdout_tail
  // takes its place.
  expect_cases(
      {
          {"files.read", R"({"path":"a.txt","lines":3})", "read a.txt (3 lines)", {"a.txt"}},
          {"notes.read", R"({"lines":3})", "read  (3 lines)", {""}},
          {"read", R"({"path":"x"})", "read x (0 lines)", {"x"}},
          {"docs.list", forty_entries.c_str(), "40 entry(ies) under src", first_twelve},
          {"fs.ls",
           R"({"entries":[1,"a",null,"b"],"path":"/"})",
           "4 entry(ies) under /",
           {"a", "b"}},
          {"fs.ls", R"({"entries":"x"})", "0 entry(ies) under ", {}},
          {"code.grep",
           R"({"query":"foo","matches":[{"path":"a.c","line":4},{"path":"b.c"},{"line":1},"x",{"path":"c.c","line":-1}]})",
           "5 match(es) for foo",
           {"a.c:4", "b.c", "c.c"}},
          {"web.search", R"({"query":"q","count":17,"matches":[]})", "17 match(es) for q", {}},
          {"web.search",
           R"({"query":"q","count":"many","matches":[{},{}]})",
           "2 match(es) for q",
           {}},
          {"files.edit", R"({"path":"a.c","added":3,"removed":0})", "edited a.c (+3 -0)", {"a.c"}},
          {"files.write", R"({"path":"a.c","added":3})", "edited a.c", {"a.c"}},
          {"patch.apply", R"({"path":null})", "edited ", {""}},
          {"job.run", R"({"command":"make","exit_code":0})", "make \u2014 ok", {}},
          {"job.run",
           R"({"command":"make","exit_code":2,"summary":"1 test failed"})",
           "make \u2014 exit 2: 1 test failed",
           {"exit=2"}},
          {"job.run", R"({"command":"make"})", "make \u2014 ran", {"exit="}},
          {"shell.exec",
           R"({"command":"ls","exit_code":-1,"summary":5,"stdout_tail":"tail"})",
           "ls \u2014 exit -1: tail",
           {"exit=-1"}},
          {"shell.exec", R"({"exit_code":18446744073709551615})", " \u2014 ran", {"exit="}},
          {"shell.exec", R"({"exit_code":1.0,"summary":""})", " \u2014 ran", {"exit="}},
          {"git.diff", R"({"files":2,"added":10,"removed":4})", "diff: 2 file(s), +10 -4", {}},
          {"git.diff", R"({"removed":4})", "diff: 0 file(s), +0 -4", {}},
      },
      plain_set());
}

// Each limit is passed by one character: 61 against 60 for the command and 101 against 100 for the
// tail. With no summary in the output, the tail is used, and it is shown after "ok" as well as
// after a failing exit.
TEST(Distill, ExecShortensCommandAndTail) {
  const std::string command(61, 'c');
  const std::string said(101, 'o');
  Value out = {{"command", command}, {"exit_code", 0}, {"stdout_tail", said}};
  EXPECT_EQ(distill(ok_call("x.run", out), plain_set()).summary,
            std::string(60, 'c') + "\u2026 \u2014 ok: " + std::string(100, 'o') + "\u2026");
}

TEST(Distill, VerbIsWhatFollowsTheFirstDot) {
  // "a.b.read" has the verb "b.read", which matches nothing: the generic summary answers.
  const auto card = distill(ok_call("a.b.read", parsed(R"({"path":"p","lines":2})")), plain_set());
  // As a plain "read" the same output would give "read p (2 lines)". The generic form lists the
  // members in their own order instead.
  EXPECT_EQ(card.summary, "path=p, lines=2");
  // Common shapes off: the same output of "files.read" is summarised generically too.
  EXPECT_EQ(distill(ok_call("files.read", parsed(R"({"path":"p","lines":2})")), plain_set(0, false))
                .summary,
            "path=p, lines=2");
}

// The built-in result for rules.lookup answers only when rules is an array. Otherwise it declines,
// rather than claim that no rule matched, and the later steps get their turn.
TEST(Distill, LookupWithoutAnArrayFallsThrough) {
  const Value out = parsed(R"({"query":"q","rules":"none"})");
  EXPECT_EQ(distill(ok_call("rules.lookup", out), plain_set()).summary, "query=q, rules=none");
  // The output is 28 characters of JSON, or 7 tokens at four characters each, so a threshold of
  // 100 shows it whole. The whole output is thus tried before the generic summary.
  EXPECT_EQ(distill(ok_call("rules.lookup", out), plain_set(100)).summary,
            R"({"query":"q","rules":"none"})");
}

// Distillers are asked in the order they were added, and the first to return a value ends the
// search. Returning nullopt passes the call on.
TEST(Distill, DistillersComeFirstInOrder) {
  DistillerSet set = plain_set();
  set.push([](std::string_view action, const Value&) -> std::optional<Distilled> {
    if (action != "web.fetch") return std::nullopt;
    return Distilled{"fetched", {"https://x"}};
  });
  // with() is called on the moved set and its result assigned back, so the distiller added by push
  // above must survive the move and stay first.
  set = std::move(set).with([](std::string_view, const Value&) -> std::optional<Distilled> {
    return Distilled{"everything", {}};
  });
  // Unreachable by design: web.fetch stops at the first distiller and every other action at the
  // second. Its text in a summary would mean the order was broken.
  set.push([](std::string_view, const Value&) -> std::optional<Distilled> {
    return Distilled{"never asked", {}};
  });
  // Shaped as a valid rules.get result, so without the distillers the built-in summary would be
  // "[r1] t".
  const Value out = parsed(R"({"id":"r1","text":"t"})");
  const auto fetched = distill(ok_call("web.fetch", out), set);
  EXPECT_EQ(fetched.summary, "fetched");
  EXPECT_EQ(fetched.identifiers, Ids{"https://x"});
  // The second answers everything: it hides the third and every built-in shape.
  EXPECT_EQ(distill(ok_call("rules.get", out), set).summary, "everything");
  // The verb read would match a common shape, yet the distiller has already answered.
  EXPECT_EQ(distill(ok_call("files.read", out), set).summary, "everything");
}

TEST(Distill, WholeOutputUpToTheThreshold) {
  // {"k":"…"} with a string of n characters is n + 8 characters of compact JSON.
  const auto output_of_chars = [](std::size_t chars) {
    // The subtraction is unsigned, so chars must be at least 8. For 400 it leaves a string of 392.
    return Value{{"k", std::string(chars - 8, 'x')}};
  };
  const Value at_100 = output_of_chars(400);  // 400 characters: 100 tokens
  const Value at_101 = output_of_chars(401);  // 401 characters: 101 tokens
  // The bound is inclusive: exactly 100 tokens against a threshold of 100 is still shown whole.
  EXPECT_EQ(distill(ok_call("x.fetch", at_100), plain_set(100)).summary,
            vok_core::json::dump(at_100));
  // 401 characters at four to a token is 100.25, rounded up to 101, which is over the threshold.
  // The generic summary then cuts the string at 40 characters.
  EXPECT_EQ(distill(ok_call("x.fetch", at_101), plain_set(100)).summary,
            "k=" + std::string(40, 'x') + "\u2026");
  // Off at 0, whatever the size.
  EXPECT_EQ(distill(ok_call("x.fetch", Value{{"a", 1}}), plain_set(0)).summary, "a=1");
  // The text is the compact form of the parsed value, so the space in the source is gone.
  EXPECT_EQ(distill(ok_call("x.fetch", parsed("[1, 2]")), plain_set(10)).summary, "[1,2]");
}

TEST(Distill, FailedCallsGetTheirErrorAndLowConfidence) {
  auto failed =
      vok_core::Invocation::create("files.read", vok_core::RiskTier::Read, Value{{"path", "a"}});
  // Output that would read as "read a (3 lines)" for a successful call. It must leave no trace in
  // the card, neither in the summary nor as an identifier.
  failed.output = Value{{"path", "a"}, {"lines", 3}};
  // The status is set directly instead of through mark_failed, so no error text is recorded and
  // the card has to fall back to "unknown error".
  failed.status = vok_core::InvocationStatus::Failed;
  auto card = distill(failed, plain_set());
  EXPECT_EQ(card.summary, "failed: unknown error");
  EXPECT_FALSE(card.ok);
  EXPECT_TRUE(card.identifiers.empty());
  EXPECT_EQ(card.confidence, 0.3F);
  failed.mark_failed("no such file");
  EXPECT_EQ(distill(failed, plain_set()).summary, "failed: no such file");
  // Everything here that is not Ok takes the failed path, including calls still running or waiting
  // for approval. The error recorded above stays in place, so the text does not change with the
  // status.
  for (const auto status : {vok_core::InvocationStatus::Denied, vok_core::InvocationStatus::Running,
                            vok_core::InvocationStatus::PendingApproval}) {
    failed.status = status;
    EXPECT_EQ(distill(failed, plain_set()).summary, "failed: no such file");
  }
}

TEST(Distill, CardCarriesTheCallsIdentity) {
  // The nested input has z ahead of a, so the digest below shows that members are sorted at inner
  // levels too.
  auto inv = ok_call("files.read", parsed(R"({"path":"a","lines":1})"),
                     parsed(R"({"path":"a","opts":{"z":1,"a":[true,null]}})"));
  inv.produced = {vok_core::ArtifactId("a1"), vok_core::ArtifactId("b2")};
  // Taken before distilling to give a lower bound for created_at. The comparison allows equality,
  // because both readings can fall in the same millisecond.
  const auto before = vok_core::time::DateTime::now();
  const auto card = distill(inv, plain_set());
  EXPECT_EQ(card.invocation, inv.id);
  EXPECT_EQ(card.action, "files.read");
  EXPECT_EQ(card.produced, inv.produced);
  // The digest is built from the action and the input, not the output. Keys are sorted and
  // unquoted, string values keep their quotes, and array elements keep their order.
  EXPECT_EQ(card.call_digest, "files.read|{opts:{a:[true,null],z:1},path:\"a\"}");
  EXPECT_GE(card.created_at.unix_ms(), before.unix_ms());
}

TEST(Distill, IllFormedTextFromToolsBecomesValidText) {
  DistillerSet set = plain_set();
  // 0xC3 opens a two-byte UTF-8 sequence but a space follows it, and 0xFF can never occur in
  // UTF-8. Each becomes one replacement character, in the summary and in the identifiers alike.
  set.push([](std::string_view, const Value&) -> std::optional<Distilled> {
    return Distilled{"bad \xC3 byte", {"id\xFF"}};
  });
  const auto card = distill(ok_call("x.y", Value::object()), set);
  EXPECT_EQ(card.summary, "bad \uFFFD byte");
  EXPECT_EQ(card.identifiers, Ids{"id\uFFFD"});
}

TEST(GenericSummary, Cases) {
  // Arrays of one string: the compact JSON of ["x…x"] is the string's length plus 4 bytes.
  const std::string rows_500 = "[\"" + std::string(496, 'x') + "\"]";
  const std::string rows_300 = "[\"" + std::string(296, 'x') + "\"]";
  // At the 400-byte bound, and past it only in the last element of several.
  const std::string rows_400 = "[\"" + std::string(396, 'x') + "\"]";
  const std::string rows_401 = "[\"" + std::string(397, 'x') + "\"]";
  // Three strings of 131, 131 and 129 characters make 391, and the brackets, quotes and commas add
  // 10, giving 401 bytes. The first two alone would fit, so the size has to be checked past the
  // last element.
  const std::string three_401 = "[\"" + std::string(131, 'a') + "\",\"" + std::string(131, 'b') +
                                "\",\"" + std::string(129, 'c') + "\"]";
  const std::string count = "1";
  // Follows the item count only when inline rows are on and the array is too big to show. With the
  // setting off, the count stands alone.
  const std::string note =
      " (rows not shown: get_evidence on this result, with `match`, reads them)";
  struct GenericCase {
    std::string output;
    bool inline_rows;
    std::string summary;
  };
  // Nulls and empty objects print nothing but still use up one of the six members looked at, so g
  // after six empty objects is never reached. Each array is measured alone: [1,2] is shown beside
  // one that is only counted. A value that is not an object is given as JSON text cut at 200
  // characters, so 300 letters leave the opening quote and 199 of them.
  const std::vector<GenericCase> cases = {
      {"null", true, "output recorded"},
      {R"({"a":null,"b":{}})", true, "output recorded"},
      {R"({"a":{},"b":{},"c":{},"d":{},"e":{},"f":{},"g":1})", true, "output recorded"},
      {R"({"a":true,"b":false,"c":true,"d":true,"e":false,"f":true,"g":true,"h":true})", true,
       "a=true, b=false, c=true, d=true, e=false, f=true"},
      {R"({"n":1.5,"i":-3,"s":"text \"q\""})", true, R"(n=1.5, i=-3, s=text "q")"},
      {R"({"s":")" + std::string(41, 'w') + "\"}", true, "s=" + std::string(40, 'w') + "\u2026"},
      {R"({"rows":)" + rows_500 + "}", true, "rows=" + count + " items" + note},
      {R"({"rows":)" + rows_500 + "}", false, "rows=" + count + " items"},
      {R"({"rows":)" + rows_300 + "}", true, "rows=" + rows_300},
      {R"({"rows":)" + rows_300 + "}", false, "rows=1 items"},
      {R"({"rows":)" + rows_400 + "}", true, "rows=" + rows_400},
      {R"({"rows":)" + rows_401 + "}", true, "rows=1 items" + note},
      {R"({"rows":)" + three_401 + "}", true, "rows=3 items" + note},
      {R"({"rows":[1,2],"more":)" + rows_401 + "}", true, "rows=[1,2], more=1 items" + note},
      {"true", true, "true"},
      {"\"a string\"", true, "\"a string\""},
      {"\"" + std::string(300, 'a') + "\"", true, "\"" + std::string(199, 'a') + "\u2026"},
  };
  for (const auto& c : cases) {
    // Identifiers are empty for every case, since the generic summary cannot tell which members
    // name something.
    const auto [summary, ids] = generic_summary(parsed(c.output), c.inline_rows);
    EXPECT_EQ(summary, c.summary) << c.output;
    EXPECT_TRUE(ids.empty());
  }
}

TEST(GenericSummary, InlineRowsSetting) {
  struct EnvCase {
    const char* value;
    bool on;
  };
  // Only the exact text "0" turns the setting off. Unset, empty, " 0" and "00" all leave it on, so
  // there is no trimming and no reading as a number.
  for (const auto& c : std::vector<EnvCase>{
           {nullptr, true}, {"0", false}, {"1", true}, {" 0", true}, {"00", true}, {"", true}}) {
    vok_os::env::Vars::Map vars;
    if (c.value) vars.emplace("VOK_INLINE_ROWS", c.value);
    EXPECT_EQ(inline_rows_from(vok_os::env::Vars::of(std::move(vars))), c.on)
        << (c.value ? c.value : "(unset)");
  }
  // The distiller set carries the setting to the generic summary.
  DistillerSet rows_hidden = plain_set();
  rows_hidden.inline_rows = false;
  // The verb scan has no common shape, so the call reaches the generic summary, where the setting
  // applies.
  const auto call = ok_call("t.scan", parsed(R"({"r":[1,2]})"));
  EXPECT_EQ(distill(call, rows_hidden).summary, "r=2 items");
  EXPECT_EQ(distill(call, plain_set()).summary, "r=[1,2]");
}

TEST(WholeBelow, SettingTable) {
  struct EnvCase {
    std::optional<std::string_view> value;
    std::uint32_t whole_below;
  };
  // One leading plus sign is accepted, then digits only, and the value must fit 32 bits:
  // 4294967295 is kept and 4294967296 gives 0. Spaces, signs and exponents give 0 too, which means
  // off. The "\xFF" literal is split from "5" because a hex escape would otherwise take the 5 as
  // one more digit.
  const std::vector<EnvCase> cases = {
      {std::nullopt, 0},
      {"", 0},
      {"50", 50},
      {"+50", 50},
      {" 50", 0},
      {"50 ", 0},
      {"++50", 0},
      {"-1", 0},
      {"+", 0},
      {"5e2", 0},
      {"4294967295", 4294967295U},
      {"4294967296", 0},
      {"0", 0},
      {"\xFF"
       "5",
       0},
      {"007", 7},
  };
  for (const auto& c : cases) {
    vok_os::env::Vars::Map vars;
    if (c.value) vars.emplace("VOK_WHOLE_RESULT_TOKENS", std::string(*c.value));
    EXPECT_EQ(whole_below_from(vok_os::env::Vars::of(std::move(vars))), c.whole_below)
        << (c.value ? *c.value : "(unset)");
  }
  // From here on the process environment is used, since defaults() takes no variables as an
  // argument.
  vok_test::EnvGuard env;
  env.unset("VOK_WHOLE_RESULT_TOKENS");
  const DistillerSet set = DistillerSet::defaults();
  EXPECT_EQ(set.whole_below, 0U);
  EXPECT_TRUE(set.common);
  EXPECT_TRUE(set.inline_rows);
  EXPECT_TRUE(set.distillers.empty());
  // The default set reads the setting when it is made.
  env.set("VOK_WHOLE_RESULT_TOKENS", "+50");
  EXPECT_EQ(DistillerSet::defaults().whole_below, 50U);
  // The same strict parsing applies here, and the change from 50 to 0 shows that the value is read
  // on each call and not kept from an earlier one.
  env.set("VOK_WHOLE_RESULT_TOKENS", " 50");
  EXPECT_EQ(DistillerSet::defaults().whole_below, 0U);
}

TEST(CallDigest, IndependentOfMemberOrder) {
  const Value ab = parsed(R"({"b":2,"a":[1,2]})");
  const Value ba = parsed(R"({"a":[1,2],"b":2})");
  EXPECT_EQ(call_digest("files.read", ab), "files.read|{a:[1,2],b:2}");
  EXPECT_EQ(call_digest("files.read", ba), "files.read|{a:[1,2],b:2}");
  struct CanonCase {
    const char* value;
    const char* text;
  };
  // Keys sort by byte value, so "B" comes before "a b" and "a b" before "b". Keys lose their
  // quotes while strings keep quotes and escapes, and 1.0 keeps its fraction instead of turning
  // into 1.
  for (const auto& c : std::vector<CanonCase>{
           {"null", "null"},
           {R"("a\"b")", R"("a\"b")"},
           {"1.0", "1.0"},
           {"[]", "[]"},
           {"{}", "{}"},
           {R"({"b":{"d":1,"c":[{"y":1,"x":2}]},"B":"s","a b":true})",
            R"({B:"s",a b:true,b:{c:[{x:2,y:1}],d:1}})"},
       })
    EXPECT_EQ(canonical(parsed(c.value)), c.text) << c.value;
}

// The limit counts characters, not bytes: two of the two-byte letters fit a limit of 2. The
// ellipsis comes on top of the limit and appears only when something was cut, so empty text at
// limit 0 stays empty. Spaces are not trimmed.
TEST(Shorten, CountsCharacters) {
  EXPECT_EQ(shorten(std::string(4000, 'a'), 4000), std::string(4000, 'a'));
  EXPECT_EQ(shorten(std::string(4001, 'a'), 4000), std::string(4000, 'a') + "\u2026");
  EXPECT_EQ(shorten("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
  EXPECT_EQ(shorten("  a  ", 5), "  a  ");
  EXPECT_EQ(shorten("", 0), "");
  EXPECT_EQ(shorten("ab", 0), "\u2026");
}

}  // namespace
}  // namespace vok_runtime::distill
