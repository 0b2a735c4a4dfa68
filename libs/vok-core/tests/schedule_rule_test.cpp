// The schedule rule: its JSON form (members, omissions, the reader's messages), the missed-run
// policy, and normalisation with each of its messages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/schedule/when.hpp"

namespace vok_core::schedule {
namespace {

namespace json = vok_core::json;

// Monday 2 March 2026, 10:00 UTC, on a computer in UTC.
constexpr std::int64_t kRuleMonday = 1'772'445'600'000;

// The clock and the zone are both pinned, so no result below depends on the day the tests run or
// on the computer's own zone.
Calendar utc_calendar() {
  return {.now_ms = kRuleMonday, .local = time::Zone::locate("UTC")};
}

// Goes through the parsed tree, not straight from the text, and expects both steps to succeed. A
// rule that should be refused belongs in read_error instead.
When read(std::string_view text) {
  return VOK_MUST(json::from_value<When>(VOK_MUST(json::parse(text))));
}

// Only the reading of the rule may fail here; the text itself must still be well-formed JSON. An
// accepted rule gives "(read)", so a case that expected a refusal fails with a readable
// difference.
std::string read_error(std::string_view text) {
  const auto rule = json::from_value<When>(VOK_MUST(json::parse(text)));
  return rule ? std::string("(read)") : rule.error().message();
}

// Texts are compared rather than rules because only the text shows the order of the members and
// which were left out.
std::string compact(const When& w) {
  return VOK_MUST(json::to_text(w));
}

// The written order is every_minutes, at, days, date, cron, tz, once, whatever order the input
// had. Stored rules and comparisons of texts rely on it staying fixed.
TEST(WhenJson, WritesEachMemberOnlyWhenPresentInItsFixedOrder) {
  EXPECT_EQ(compact(When{}), "{}");
  EXPECT_EQ(read("{}"), When{});
  // An array is read by position, so an empty one leaves each member at its default.
  EXPECT_EQ(read("[]"), When{});
  // Keys are compared byte for byte: other spellings are skipped.
  EXPECT_EQ(read(R"({"Every_minutes":5,"every-minutes":7,"AT":"09:00","note":[1]})"), When{});
  // once and days have no separate absent state: false and an empty list equal the defaults, so
  // the writer leaves both out.
  EXPECT_EQ(read(R"({"once":false,"days":[]})"), When{});

  // Presence decides, not the value: a zero is still written. The lower limit of 5 belongs to
  // normalized, not to the JSON form.
  EXPECT_EQ(compact(When{.every_minutes = 0}), R"({"every_minutes":0})");
  EXPECT_EQ(compact(When{.every_minutes = 30, .once = true}),
            R"({"every_minutes":30,"once":true})");
  EXPECT_EQ(compact(When{.at = "09:00", .days = {"mon", "fri"}}),
            R"({"at":"09:00","days":["mon","fri"]})");

  // The input lists the members in exactly the reverse of the written order, and 4294967295 is the
  // largest number a u32 holds.
  const When all =
      read(R"({"once":true,"tz":"Europe/Madrid","cron":"0 9 * * *","date":"2026-10-15",)"
           R"("days":["mon"],"at":"09:00","every_minutes":4294967295})");
  EXPECT_EQ(compact(all),
            R"({"every_minutes":4294967295,"at":"09:00","days":["mon"],"date":"2026-10-15",)"
            R"("cron":"0 9 * * *","tz":"Europe/Madrid","once":true})");
  EXPECT_EQ(read(compact(all)), all);
  // The tree form holds the same members in the same order.
  EXPECT_EQ(json::dump(VOK_MUST(json::to_value(all))), compact(all));

  // A short array is accepted: 30 fills the first position, every_minutes, and the rest keep their
  // defaults.
  EXPECT_EQ(read("[30]"), When{.every_minutes = 30});
  // A null leaves an optional member absent. The positions of days and once hold real values
  // because those two members refuse null.
  EXPECT_EQ(read(R"([null,"09:00",["mon"],null,null,"UTC",true])"),
            (When{.at = "09:00", .days = {"mon"}, .tz = "UTC", .once = true}));
  EXPECT_EQ(read(R"({"at":null,"every_minutes":null})"), When{});
  // Texts are taken as they are: not trimmed, an empty one present.
  EXPECT_EQ(read(R"({"at":" 9:5 ","cron":""})"), (When{.at = " 9:5 ", .cron = ""}));
}

TEST(WhenJson, EscapesOnlyWhatJsonRequires) {
  // The slash and the accented letter need no escape in JSON, so they must come out unchanged,
  // while the quote and the backslash gain one.
  const When w{.at = "a\x01\t\"\\/é"};
  EXPECT_EQ(compact(w), R"({"at":"a\u0001\t\"\\/é"})");
  // The five control characters JSON names are written by name, the others in lower-case hex;
  // DEL is no control character to JSON.
  const When controls{.tz = "\b\f\n\r\x1f\x1b\x7f"};
  // This is an ordinary literal, not a raw one, because the expected text holds the DEL byte
  // itself.
  EXPECT_EQ(compact(controls), "{\"tz\":\"\\b\\f\\n\\r\\u001f\\u001b\x7f\"}");
}

TEST(WhenJson, RefusesValuesOfTheWrongType) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A whole number outside the u32 range is an invalid value; anything that is not an integer is
  // an invalid type, even 30.0, which has no fraction to lose. In the eight-element array the
  // first seven elements are all acceptable, so only the length can cause the refusal.
  const Case cases[] = {
      {R"({"every_minutes":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"every_minutes":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"every_minutes":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"every_minutes":30.0})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"every_minutes":"30"})", "invalid type: string \"30\", expected u32"},
      {R"({"at":5})", "invalid type: integer `5`, expected a string"},
      {R"({"tz":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"days":null})", "invalid type: null, expected a sequence"},
      {R"({"days":"mon"})", "invalid type: string \"mon\", expected a sequence"},
      {R"({"days":["mon",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"once":null})", "invalid type: null, expected a boolean"},
      {R"({"once":1})", "invalid type: integer `1`, expected a boolean"},
      {R"([null,null,[],null,null,null,false,1])",
       "invalid length 8, expected fewer elements in array"},
      {R"("09:00")", "invalid type: string \"09:00\", expected struct When"},
      {"null", "invalid type: null, expected struct When"},
      {"5", "invalid type: integer `5`, expected struct When"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
  // Read from text, a key given twice is seen.
  const auto twice = json::from_text<When>(R"({"at":"09:00","at":"10:00"})");
  // Stops the test here if the text was accepted, since the next line needs an error to look at.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field `at`");
}

TEST(IfMissedJson, ReadsTheWordOrItsUnitMap) {
  EXPECT_EQ(VOK_MUST(json::to_text(IfMissed::once)), R"("once")");
  EXPECT_EQ(VOK_MUST(json::to_text(IfMissed::skip)), R"("skip")");
  // Folds both outcomes into one text, so a single comparison covers the word read and the message
  // of a refusal.
  const auto read_missed = [](std::string_view text) {
    const auto v = json::from_value<IfMissed>(VOK_MUST(json::parse(text)));
    return v ? std::string(*v == IfMissed::once ? "once" : "skip") : v.error().message();
  };
  EXPECT_EQ(read_missed(R"("skip")"), "skip");
  // The map form needs exactly one key, and its value must be null. Both no key and two keys give
  // the same message.
  EXPECT_EQ(read_missed(R"({"skip":null})"), "skip");
  EXPECT_EQ(read_missed(R"({"once":null})"), "once");
  EXPECT_EQ(read_missed(R"("Skip")"), "unknown variant `Skip`, expected `once` or `skip`");
  EXPECT_EQ(read_missed(R"({"later":null})"), "unknown variant `later`, expected `once` or `skip`");
  EXPECT_EQ(read_missed("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_missed(R"({"once":null,"skip":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_missed(R"({"skip":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(read_missed("1"), "invalid type: integer `1`, expected string or map");
}

TEST(When, InZoneSetsOnlyTheZone) {
  EXPECT_EQ(When{}.in_zone("Europe/Madrid"), When{.tz = "Europe/Madrid"});
  // The rule is const, so in_zone has to return a changed copy. It does not check the name, and an
  // empty zone is kept as present; normalized is what refuses or drops such values.
  const When rule{.at = "09:00", .tz = "UTC"};
  EXPECT_EQ(rule.in_zone("Nowhere/Else"), (When{.at = "09:00", .tz = "Nowhere/Else"}));
  EXPECT_EQ(rule.in_zone(""), (When{.at = "09:00", .tz = ""}));
}

// Rules with two faults pin the order of the checks. A nonsense time beside a cron reports "not
// several", so the kinds are counted before the time is read; an unknown zone with no time at all
// reports the zone, so that check comes before "say when".
TEST(WhenNormalized, GivesTheCanonicalRuleOrTheFirstMessage) {
  struct Case {
    std::string_view rule;
    std::string_view result;  // the normalised rule's compact text, or the message
  };
  const Case cases[] = {
      {R"({"at":" 9:5 ","days":["Monday","weekend"]})",
       R"({"at":"09:05","days":["sun","mon","sat"]})"},
      {R"({"at":"09:00","days":["weekdays","sat","sun"]})", R"({"at":"09:00"})"},
      {R"({"at":"09:00","days":["MON","mond","daily"]})", R"({"at":"09:00"})"},
      {R"({"at":"+9:+5"})", R"({"at":"09:05"})"},
      {R"({"at":"09:00","date":" 2026-10-15 "})",
       R"({"at":"09:00","date":"2026-10-15","once":true})"},
      {R"({"at":"09:00","date":"2020-01-01"})",
       R"({"at":"09:00","date":"2020-01-01","once":true})"},
      {R"({"at":"09:00","date":"2026-10-15","days":["mon"]})", "give a date or days, not both"},
      {R"({"every_minutes":10,"date":"2026-10-15"})", "a date goes with at (HH:MM)"},
      {R"({"at":"09:00","every_minutes":10})",
       "give one of at, every_minutes or cron, not several"},
      {R"({"at":"nonsense","cron":"x"})", "give one of at, every_minutes or cron, not several"},
      {R"({"every_minutes":10,"days":["mon"]})", "days go with at, not with every_minutes or cron"},
      {R"({"at":"24:00"})", "`24:00` is not a time of day; use HH:MM, e.g. 09:00"},
      {R"({"at":"9"})", "`9` is not a time of day; use HH:MM, e.g. 09:00"},
      {R"({"at":":30"})", "`:30` is not a time of day; use HH:MM, e.g. 09:00"},
      {R"({"at":"9:60"})", "`9:60` is not a time of day; use HH:MM, e.g. 09:00"},
      {R"({"at":" 09:30:00"})", "` 09:30:00` is not a time of day; use HH:MM, e.g. 09:00"},
      {R"({"at":"-1:00"})", "`-1:00` is not a time of day; use HH:MM, e.g. 09:00"},
      {R"({"at":"4294967296:00"})", "`4294967296:00` is not a time of day; use HH:MM, e.g. 09:00"},
      {R"({"at":"09:00","date":"2026-02-30"})",
       "`2026-02-30` is not a date; use YYYY-MM-DD, e.g. 2026-10-15"},
      {R"({"at":"09:00","date":"15/10/2026"})",
       "`15/10/2026` is not a date; use YYYY-MM-DD, e.g. 2026-10-15"},
      {R"({"at":"09:00","days":["mon"," Funday "]})",
       "`funday` is not a day; use mon .. sun, weekdays or weekends"},
      {R"({"every_minutes":4})", "every_minutes must be at least 5"},
      {R"({"every_minutes":5})", R"({"every_minutes":5})"},
      {R"({"every_minutes":4294967295,"once":true})",
       R"({"every_minutes":4294967295,"once":true})"},
      {R"({"cron":"  0   9 * *\t* "})", R"({"cron":"0 9 * * *"})"},
      {R"({"cron":"*/5 * * * *"})", R"({"cron":"*/5 * * * *"})"},
      {R"({"cron":"*/2 * * * *"})", "`*/2 * * * *` runs more often than every 5 minutes"},
      {R"({"cron":"0,4 9 * * *"})", "`0,4 9 * * *` runs more often than every 5 minutes"},
      {R"({"cron":"*/2 * * * *","once":true})", R"({"cron":"*/2 * * * *","once":true})"},
      {R"({"cron":"0 9 30 2 *"})", "`0 9 30 2 *` never runs"},
      {R"({"cron":"0 9 30 2 *","once":true})", "`0 9 30 2 *` never runs"},
      {R"({"cron":"0 9 * *"})",
       "`0 9 * *` needs 5 fields: minute hour day-of-month month day-of-week, e.g. `0 9 1 * *`"},
      {R"({"cron":"70 9 * * *"})", "`70`: must be 0-59"},
      {R"({"cron":"   "})", "say when: at (HH:MM), every_minutes, or cron"},
      {R"({"at":"09:00","tz":"   "})", R"({"at":"09:00"})"},
      {R"({"at":"9:00","tz":" Europe/Madrid "})", R"({"at":"09:00","tz":"Europe/Madrid"})"},
      {R"({"tz":"Mars/Olympus"})",
       "`Mars/Olympus` is not a time zone; use an IANA name, e.g. Europe/Madrid"},
      {R"({"tz":" europe/madrid ","at":"09:00"})",
       "`europe/madrid` is not a time zone; use an IANA name, e.g. Europe/Madrid"},
      {R"({"tz":"localtime","at":"09:00"})",
       "`localtime` is not a time zone; use an IANA name, e.g. Europe/Madrid"},
      {R"({"tz":"US/Eastern","at":"09:00"})", R"({"at":"09:00","tz":"US/Eastern"})"},
      {"{}", "say when: at (HH:MM), every_minutes, or cron"},
  };
  const Calendar calendar = utc_calendar();
  for (const Case& c : cases) {
    const auto normal = read(c.rule).normalized(calendar);
    // The error of normalized is already the message text, unlike the reader's error, which has to
    // be asked for its message.
    const std::string got = normal ? compact(*normal) : normal.error();
    EXPECT_EQ(got, c.result) << c.rule;
    // A normalised rule normalises to itself.
    if (normal) {
      // A rule may be normalised again after being stored, so a second pass must change nothing: "
      // 9:5 " becomes "09:05", which then stays "09:05".
      EXPECT_EQ(normal->normalized(calendar), *normal) << c.rule;
    }
  }
}

}  // namespace
}  // namespace vok_core::schedule
