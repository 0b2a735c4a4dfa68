// Project memories in their stored JSON form: the record read straight from its text, with
// its tagged source and state.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/memory.hpp"

namespace {

namespace json = vok_core::json;
using namespace vok_core;
using namespace vok_core::memory;

// The cases below edit this text by exact substring, so a change to its spacing, key order or
// values must be carried into their fragments. It is also compared byte for byte with what the
// writer produces for pending().
constexpr std::string_view kPendingText =
    R"({"id":"m1","project":"p1","topic":"Units","body":"Use \"metric\"","source":{"kind":"agent","invocation":"c1"},"state":{"kind":"pending"},"replaces":null,"reviewed_by":null,"created_at":"2025-03-01T09:05:07Z","updated_at":"2025-03-01T09:05:07.5Z"})";

// The value that kPendingText spells out. The two optional ids stay unset here and are written as
// null.
ProjectMemory pending() {
  ProjectMemory m;
  m.id = NoteId("m1");
  m.project = ProjectId("p1");
  m.topic = "Units";
  m.body = "Use \"metric\"";
  m.source = AgentSource{InvocationId("c1")};
  m.state = Pending{};
  m.created_at = *time::parse_rfc3339("2025-03-01T09:05:07Z");
  // Parsed from .500Z but written as .5Z, so the comparison with kPendingText also covers dropping
  // trailing zeros of a fraction.
  m.updated_at = *time::parse_rfc3339("2025-03-01T09:05:07.500Z");
  return m;
}

// Reads a record and writes it again, so a success is compared in the writer's form: keys
// reordered, unknown members gone, absent ids filled in as null. The "ok:" prefix keeps a success
// from being taken for an error message.
std::string read(std::string_view text) {
  auto r = json::from_text<ProjectMemory>(text);
  return r ? "ok:" + *json::to_text(*r) : r.error().message();
}

// `text` with the first `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // A fragment that is not found has already failed the expectation above, which does not stop the
  // test. Returning the text unchanged avoids std::string::replace with npos, which would throw
  // std::out_of_range.
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}
// `a` followed by `b`, in one buffer of their joint size.
std::string joined(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

// Edits a fresh copy, so cases do not affect each other. Only the first match changes: a bare
// "kind" would hit the source, which is why the cases name a whole object or member.
std::string with(std::string_view from, std::string_view to) {
  return replaced(std::string(kPendingText), from, to);
}

TEST(ProjectMemory, WritesEveryKeyInOrderWithNullForTheAbsentIds) {
  EXPECT_EQ(*json::to_text(pending()), kPendingText);
  EXPECT_EQ(*json::from_text<ProjectMemory>(kPendingText), pending());

  ProjectMemory m = pending();
  m.source = PersonSource{SessionId("s1")};
  m.state = Superseded{NoteId("m2")};
  m.replaces = NoteId("m0");
  m.reviewed_by = SessionId("s1");
  // The same instant at another offset: 09:05:07Z moved by 3600 seconds is written as
  // 10:05:07+01:00, and must read back equal.
  m.updated_at = m.created_at.with_offset(3600);
  const std::string text = *json::to_text(m);
  EXPECT_EQ(
      text,
      R"({"id":"m1","project":"p1","topic":"Units","body":"Use \"metric\"","source":{"kind":"person","session":"s1"},"state":{"kind":"superseded","by":"m2"},"replaces":"m0","reviewed_by":"s1","created_at":"2025-03-01T09:05:07Z","updated_at":"2025-03-01T10:05:07+01:00"})");
  EXPECT_EQ(*json::from_text<ProjectMemory>(text), m);

  // Emptied strings still have to appear as "" under their keys, neither left out nor turned into
  // null, and a state without data is written as its tag alone.
  ProjectMemory forgotten = pending();
  forgotten.topic.clear();
  forgotten.body.clear();
  forgotten.state = Forgotten{};
  const std::string f = *json::to_text(forgotten);
  EXPECT_NE(f.find(R"("topic":"","body":"")"), std::string::npos);
  EXPECT_NE(f.find(R"("state":{"kind":"forgotten"})"), std::string::npos);
  EXPECT_EQ(*json::from_text<ProjectMemory>(f), forgotten);
}

// Unknown members are skipped, even repeated ones such as "z", while a repeated known key is an
// error even when both values agree. With both id and created_at removed, the message names id,
// the earlier field.
TEST(ProjectMemory, ReadsTheObjectFormWithTheReaderMessages) {
  const std::string ok = "ok:" + std::string(kPendingText);
  struct Case {
    std::string text;
    std::string outcome;
  };
  // A tagged value may also be an array with its tag first, and the length in its errors leaves
  // the tag out: ["superseded"] reports length 0, while ["superseded","m2"] reads as the object
  // form does. An empty array fails like an empty object, for want of a kind. In the object form
  // the tag may come after its data.
  const Case cases[] = {
      {with(R"(,"replaces":null,"reviewed_by":null)", ""), ok},
      {with(R"("id":"m1",)", R"("x":{"y":[1,2]},"id":"m1","z":null,"z":1,)"), ok},
      {with(R"({"kind":"pending"})", R"({"kind":"pending","by":5})"), ok},
      {with(R"({"kind":"agent","invocation":"c1"})", R"({"invocation":"c1","kind":"agent","n":1})"),
       ok},
      {with(R"("topic":"Units",)", R"("topic":"Units","topic":"Units",)"),
       "duplicate field `topic`"},
      {with(R"("replaces":null,)", R"("replaces":null,"replaces":null,)"),
       "duplicate field `replaces`"},
      {replaced(with(R"("id":"m1",)", ""), R"("created_at":"2025-03-01T09:05:07Z",)", ""),
       "missing field `id`"},
      {with(R"("state":{"kind":"pending"},)", ""), "missing field `state`"},
      {with(R"({"kind":"pending"})", R"({"by":"m2","kind":"superseded"})"),
       replaced(ok, R"({"kind":"pending"})", R"({"kind":"superseded","by":"m2"})")},
      {with(R"({"kind":"pending"})", R"({"kind":"superseded"})"), "missing field `by`"},
      {with(R"({"kind":"pending"})", R"("active")"),
       "invalid type: string \"active\", expected internally tagged enum MemoryState"},
      {with(R"({"kind":"pending"})", R"({"kind":"Active"})"),
       "unknown variant `Active`, expected one of `pending`, `active`, `rejected`, `superseded`, "
       "`forgotten`"},
      {with(R"({"kind":"pending"})", R"({"kind":1})"),
       "invalid type: integer `1`, expected variant identifier"},
      {with(R"({"kind":"pending"})", R"({})"), "missing field `kind`"},
      {with(R"({"kind":"pending"})", R"({"kind":"active","kind":"active"})"),
       "duplicate field `kind`"},
      {with(R"({"kind":"pending"})", R"([])"), "missing field `kind`"},
      {with(R"({"kind":"pending"})", R"(["superseded"])"),
       "invalid length 0, expected struct variant MemoryState::Superseded with 1 element"},
      {with(R"({"kind":"pending"})", R"(["superseded","m2"])"),
       replaced(ok, R"({"kind":"pending"})", R"({"kind":"superseded","by":"m2"})")},
      {with(R"({"kind":"agent","invocation":"c1"})", R"({"kind":"robot"})"),
       "unknown variant `robot`, expected `person` or `agent`"},
      {with(R"({"kind":"agent","invocation":"c1"})", R"(["person"])"),
       "invalid length 0, expected struct variant MemorySource::Person with 1 element"},
      {with(R"({"kind":"agent","invocation":"c1"})", R"(["agent"])"),
       "invalid length 0, expected struct variant MemorySource::Agent with 1 element"},
      {with(R"({"kind":"agent","invocation":"c1"})", R"("agent")"),
       "invalid type: string \"agent\", expected internally tagged enum MemorySource"},
      {with(R"({"kind":"agent","invocation":"c1"})", R"({"kind":"agent"})"),
       "missing field `invocation`"},
      {with(R"("replaces":null)", R"("replaces":5)"),
       "invalid type: integer `5`, expected a string"},
      {joined(kPendingText, " \t\r\n"), ok},
      {joined(kPendingText, " x"), "trailing characters"},
      {"\"m1\"", "invalid type: string \"m1\", expected struct ProjectMemory"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.outcome) << c.text;
}

TEST(ProjectMemory, ReadsTheArrayFormWithOptionalIdsAtItsTail) {
  // The first six elements in field order; the two ids and then the two times follow by position.
  const std::string head =
      R"("m1","p1","Units","b",{"kind":"agent","invocation":"c1"},{"kind":"active"})";
  const std::string times = R"("2025-03-01T09:05:07Z","2025-03-01T09:05:07Z")";
  const std::string written =
      R"(ok:{"id":"m1","project":"p1","topic":"Units","body":"b","source":{"kind":"agent","invocation":"c1"},"state":{"kind":"active"},"replaces":null,"reviewed_by":"s1","created_at":"2025-03-01T09:05:07Z","updated_at":"2025-03-01T09:05:07Z"})";
  // The reported length is the position of the first required element not found, and absent ids
  // count as passed. Six, seven or eight elements therefore all report 8, the place of created_at;
  // nine report 9, for updated_at; three report 3, for the body. An eleventh element is reported
  // as trailing characters.
  const std::pair<std::string, std::string> cases[] = {
      {"[" + head + R"(,null,"s1",)" + times + "]", written},
      {"[" + head + R"(,null,"s1",)" + times + ",1]", "trailing characters"},
      {"[" + head + R"(,null,"s1","2025-03-01T09:05:07Z"])",
       "invalid length 9, expected struct ProjectMemory with 10 elements"},
      {"[" + head + R"(,null,null])",
       "invalid length 8, expected struct ProjectMemory with 10 elements"},
      {"[" + head + R"(,null])",
       "invalid length 8, expected struct ProjectMemory with 10 elements"},
      {"[" + head + "]", "invalid length 8, expected struct ProjectMemory with 10 elements"},
      {R"(["m1","p1","Units"])",
       "invalid length 3, expected struct ProjectMemory with 10 elements"},
  };
  for (const auto& [text, outcome] : cases) EXPECT_EQ(read(text), outcome) << text;
}

TEST(ProjectMemory, TimesKeepTheirOffsetAndDropAZeroFraction) {
  EXPECT_EQ(read(with(R"("2025-03-01T09:05:07.5Z")", R"("2025-03-01T09:05:07.000Z")")),
            "ok:" + with(R"("2025-03-01T09:05:07.5Z")", R"("2025-03-01T09:05:07Z")"));
  // The time is not converted to UTC: 11:05:07.250+02:00 keeps its offset and loses only the last
  // zero of the fraction.
  EXPECT_EQ(read(with(R"("2025-03-01T09:05:07.5Z")", R"("2025-03-01T11:05:07.250+02:00")")),
            "ok:" + with(R"("2025-03-01T09:05:07.5Z")", R"("2025-03-01T11:05:07.25+02:00")"));
  // Only the refusal is checked here, not the wording of the message.
  EXPECT_NE(read(with(R"("2025-03-01T09:05:07.5Z")", R"("yesterday")")).substr(0, 3), "ok:");
}

TEST(MemoryRecall, WordsAreSortedLowerCasedRunsWithoutStopWords) {
  // Single ASCII characters drop out, as the "h" of "km/h" does, but a lone é or 語 stays. Case
  // folding leaves ß alone, so "Straße" and "STRASSE" remain two words, while "Straße" and
  // "straße" merge into one. The results stand in byte order, which puts digits before letters and
  // "strasse" before "straße".
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"Use the METRIC units, please: 10 km/h!", {"10", "km", "metric", "units"}},
      {"a b c x1 ab", {"ab", "x1"}},
      {"Straße STRASSE straße", {"strasse", "straße"}},
      {"日本 語", {"日本", "語"}},
      {"é", {"é"}},
      {"of to in as is it an on at by be or we the and for use how our", {}},
      {"with this that from what when into should", {}},
      {"", {}},
      {"naïve\tnaïve—café", {"café", "naïve"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(words(text), expected) << text;
}

TEST(MemoryRecall, RanksActiveMemoriesByScoreThenNewestThenId) {
  // Starts from pending(), so the entries differ only in the fields that ranking can be seen to
  // depend on here.
  const auto memory = [](std::string id, std::string topic, std::string body, MemoryState state,
                         std::string at) {
    ProjectMemory m = pending();
    m.id = NoteId(std::move(id));
    m.topic = std::move(topic);
    m.body = std::move(body);
    m.state = std::move(state);
    m.updated_at = *time::parse_rfc3339(at);
    return m;
  };
  // A query word found in the topic adds 3 and one found in the body adds 1. The entry e carries a
  // +02:00 offset, so its instant is 23:00Z on the day before, although its local clock time reads
  // later than that of a and d.
  const std::vector<ProjectMemory> memories{
      memory("a", "Units", "metric everywhere", Active{}, "2025-01-01T00:00:00Z"),
      memory("b", "Units", "metric", Pending{}, "2025-01-02T00:00:00Z"),             // not active
      memory("c", "Style", "short metric units", Active{}, "2025-01-03T00:00:00Z"),  // 2
      memory("d", "Units of length", "", Active{}, "2025-01-01T00:00:00Z"),
      memory("e", "units", "km", Active{}, "2025-01-01T01:00:00+02:00"),  // older instant
      memory("f", "Metric units", "", Active{}, "2025-01-01T00:00:00Z"),
      memory("g", "Metric", "units units", Rejected{}, "2025-01-05T00:00:00Z"),
      memory("h", "Tone", "metric units please", Active{}, "2025-01-04T00:00:00Z"),
  };
  // Each id is a single letter, so the joined string shows both which memories were chosen and
  // their order.
  const auto ids = [&](std::string_view query) {
    std::string out;
    for (const ProjectMemory* m : rank(memories, query)) out += m->id.str();
    return out;
  };
  // f: 3+3; a: 3+1; d, e: 3, d's instant being the newer one (c and h score 2).
  EXPECT_EQ(ids("metric units"), "fade");
  // a, d and f score 3 at the same instant: ascending ids; then e, older.
  EXPECT_EQ(ids("units please"), "adfe");
  // For this query a and c hold the word only in their bodies and score 1, too little to be
  // listed. The rejected g is left out although its topic matches.
  EXPECT_EQ(ids("metric"), "f");
  EXPECT_EQ(ids("nothing here"), "");
  EXPECT_TRUE(rank({}, "units").empty());
}

}  // namespace
