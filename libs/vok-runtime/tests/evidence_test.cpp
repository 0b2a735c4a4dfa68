// Evidence extraction: reading parts of a stored output back (paths, filters, pages, the
// size bounds), the card text the model reads, and answering a repeated call from a stored
// card.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vok_core/json/doc.hpp"
#include "vok_runtime/evidence/card_text.hpp"
#include "vok_runtime/evidence/extract.hpp"
#include "vok_runtime/evidence/reuse.hpp"
#include "vok_store/store.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_runtime::evidence {
namespace {

using vok_core::json::Value;
using vok_core::research::EvidenceCard;

// Parses test input. A text that does not parse is recorded as a failure and yields a default
// value, so the test runs on instead of reading an empty result.
Value parsed(std::string_view text) {
  auto v = vok_core::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Builds a query from its parts; an argument left out means no filter, the first page and the
// default limit.
EvidenceQuery query(std::optional<std::string> path, std::optional<std::string> match = {},
                    std::uint64_t offset = 0, std::uint64_t limit = kDefaultLimit) {
  return EvidenceQuery{
      .path = std::move(path), .match = std::move(match), .offset = offset, .limit = limit};
}

// ---- paths ----

TEST(Extract, PathsWalkObjectsAndArrays) {
  const Value out = parsed(R"({"rows":[{"id":"a"},{"id":"b"}],"meta":{"n":2},"Zed":1})");
  // The keys are listed in byte order, which puts the capital Z ahead of the lower-case names, and
  // not in the order they have in the output.
  const std::string missing =
      "no such path `{}` in this evidence (top-level keys: Zed, meta, rows).";
  struct Case {
    std::optional<std::string> path;
    std::string answer;
  };
  // Puts the path into the message exactly as it was asked for, signs and odd digits included.
  const auto no_path = [&](std::string_view p) {
    std::string text = missing;
    text.replace(text.find("{}"), 2, p);
    return text;
  };
  // A path is split at dots and empty parts are skipped, so doubled, leading and trailing dots do
  // no harm. An array index may carry a plus sign but needs digits after it. The twenty-digit
  // index is larger than 64 bits can hold and must end as a missing path, not wrap round to a
  // valid element.
  const std::vector<Case> cases = {
      {"rows.1.id", "\"b\""},
      {"rows.+1.id", "\"b\""},
      {"..rows..0.id.", "\"a\""},
      {"meta", "{\n  \"n\": 2\n}"},
      {"rows.2", no_path("rows.2")},  // an index equal to the length
      {"rows.-1", no_path("rows.-1")},
      {"rows.+", no_path("rows.+")},
      {"rows.x", no_path("rows.x")},
      {"rows.99999999999999999999", no_path("rows.99999999999999999999")},
      {"Meta", no_path("Meta")},  // keys are case-sensitive
      {"meta.n.x", no_path("meta.n.x")},
  };
  // The path can be dereferenced in the failure message because each case above sets one.
  for (const auto& c : cases) EXPECT_EQ(extract(out, query(c.path)), c.answer) << *c.path;
  // An empty path, or one of dots only, reads the whole output.
  const std::string whole = extract(out, query(std::nullopt));
  EXPECT_EQ(extract(out, query("")), whole);
  EXPECT_EQ(extract(out, query("...")), whole);
  // The rendering keeps the members in their original order: rows comes first here, while the list
  // of keys in the message starts with Zed.
  EXPECT_EQ(whole.substr(0, 12), "{\n  \"rows\": ");
  // The root is not an object: no keys to list.
  EXPECT_EQ(extract(parsed("[1]"), query("a")),
            "no such path `a` in this evidence (top-level keys: ).");
}

// ---- texts ----

TEST(Extract, ShortTextsComeBackAsJsonLongOnesAsListings) {
  // Ten lines, one of them ending in a carriage return and line feed. The line break after the
  // last one must not count as an eleventh line.
  std::string ten;
  for (int i = 0; i < 10; ++i)
    ten += (i == 3 ? "ERROR here\r\n" : "line " + std::to_string(i) + "\n");
  const Value out = {{"log", ten}};
  // Ten lines fit the default limit and there is no filter, so the text comes back as one JSON
  // string with its line endings intact.
  EXPECT_EQ(extract(out, query("log")), vok_core::json::dump(Value(ten)));
  // The filter is trimmed and put in lower case before use, and the message shows it in that form.
  // The index in brackets is the line's place in the full text, and the carriage return is gone
  // from the listed line.
  EXPECT_EQ(extract(out, query("log", "  Err ")), "1 of 10 items match `err`:\n[3] ERROR here");
  // More lines than the limit: a listing, with a range note.
  EXPECT_EQ(extract(out, query("log", std::nullopt, 0, 4)),
            "10 items (showing 1-4; pass offset=4 for more):\n[0] line 0\n[1] line 1\n[2] line "
            "2\n[3] ERROR here");
  // The range in the header counts from 1 and the labels in brackets from 0, so offset 8 shows as
  // 9. Only two lines are left although four were asked for, and with nothing after them the hint
  // for the next page is dropped.
  EXPECT_EQ(extract(out, query("log", std::nullopt, 8, 4)),
            "10 items (showing 9-10):\n[8] line 8\n[9] line 9");
  // A match of blanks only is no filter; limit 0 behaves as 1.
  EXPECT_EQ(extract(out, query("log", "   ", 0, 0)),
            "10 items (showing 1-1; pass offset=1 for more):\n[0] line 0");
  EXPECT_EQ(extract(Value(""), query(std::nullopt)), "\"\"");
  // Any real filter turns a text into a listing, even one of a single line.
  EXPECT_EQ(extract(Value("x"), query(std::nullopt, "y")), "0 of 1 items match `y`.");
}

TEST(Extract, LongRenderingsAreClipped) {
  const std::string big(7000, 'q');
  const std::string answer = extract(Value(big), query(std::nullopt));
  // The cut counts the rendered JSON, not the raw text: the opening quote takes one of the 6000
  // characters, which leaves 5999 letters, and the closing quote is lost. The notice comes on top
  // of the 6000.
  EXPECT_EQ(answer,
            "\"" + std::string(5999, 'q') + "\n\u2026 (truncated; narrow with `path` or `match`)");
  // A text of exactly the limit is left alone.
  EXPECT_EQ(clip(std::string(6000, 'x')), std::string(6000, 'x'));
}

// ---- arrays and listings ----

TEST(Window, PagesByOffsetAndLimit) {
  std::vector<Value> items;
  for (int i = 0; i < 120; ++i) items.emplace_back("item " + std::to_string(i));
  const std::string first = window(items, std::nullopt, 0, 40);
  EXPECT_TRUE(
      first.starts_with("120 items (showing 1-40; pass offset=40 for more):\n[0] item 0\n"));
  EXPECT_TRUE(first.ends_with("\n[39] item 39"));
  // The limit covers the whole list, so the header has no range note.
  EXPECT_EQ(window(items, std::nullopt, 0, 200).substr(0, 11), "120 items:\n");
  // Matching looks for the filter anywhere in the item, so it finds 11 and also 110 to 119. The
  // labels stay the positions in the full list, which lets a reader go back to an item without the
  // filter.
  EXPECT_EQ(window(items, "item 11", 0, 40),
            "11 of 120 items match `item 11`:\n[11] item 11\n[110] item 110\n[111] item 111\n[112] "
            "item 112\n[113] item 113\n[114] item 114\n[115] item 115\n[116] item 116\n[117] "
            "item 117\n[118] item 118\n[119] item 119");
  // With a filter, the offset counts matches and not items. Five matches are skipped (11 and 110
  // to 113), so the sixth is item 114, and the next page starts at 5 + 2 = 7.
  EXPECT_EQ(window(items, "item 11", 5, 2),
            "11 of 120 items match `item 11` (showing 6-7; pass offset=7 for more):\n[114] item "
            "114\n[115] item 115");
  // An offset at or past the matching items: no lines, a range note without a tail.
  EXPECT_EQ(window(items, "item 11", 11, 40), "11 of 120 items match `item 11` (showing 12-11):");
  EXPECT_EQ(window(items, std::nullopt, 500, 40), "120 items (showing 501-500):");
  // Adding 1 to the largest 64-bit offset must not wrap to 0; the header shows the true sum.
  EXPECT_EQ(window(items, std::nullopt, UINT64_MAX, 40),
            "120 items (showing 18446744073709551616-18446744073709551615):");
  EXPECT_EQ(window({}, std::nullopt, 0, 40), "0 items.");
}

TEST(Window, ListingStaysWithinItsByteBudget) {
  // Items of 500 characters show as 400 and "…": lines of 408 or 409 bytes.
  std::vector<Value> items(40, Value(std::string(500, 'z')));
  const std::string listing = window(items, std::nullopt, 0, 40);
  EXPECT_LE(listing.size(), kListingBudgetBytes + 40);  // the note is not budgeted
  // Five bytes of line break, label and space, then 400 letters, then three bytes for the
  // ellipsis: 408.
  const std::string line = "\n[0] " + std::string(400, 'z') + "\u2026";
  // header "40 items" (8 bytes) then lines 0-9 of 408 bytes and 10-13 of 409: 14 fit in 6000.
  EXPECT_TRUE(listing.starts_with("40 items (showing 1-14; pass offset=14 for more):" + line))
      << listing.substr(0, 80);
  // The header and fourteen lines take 8 + 10 * 408 + 4 * 409 = 5724 bytes, and a fifteenth would
  // reach 6133. The offset offered for the next page is therefore 14, the first item left out, and
  // not the limit of 40; otherwise a reader would skip 26 items.
  EXPECT_NE(listing.find("\n[13] "), std::string::npos);
  EXPECT_EQ(listing.find("\n[14] "), std::string::npos);
}

TEST(Extract, ArraysAndCapping) {
  const Value out = parsed(R"({"rows":[{"msg":"ok"},{"msg":"Error: disk"},"plain error"]})");
  // An item that is an object is searched and shown as one line of JSON, while a text is shown
  // without quotes.
  EXPECT_EQ(extract(out, query("rows", "ERROR")),
            "2 of 3 items match `error`:\n[1] {\"msg\":\"Error: disk\"}\n[2] plain error");
  // A JSON rendering keeps `limit` elements of every array.
  EXPECT_EQ(cap_arrays(parsed(R"({"a":[1,2,3],"b":{"c":[[1,2],[3]]},"d":"x"})"), 1),
            parsed(R"j({"a":[1,"… (+2 more of 3; use offset or match)"],)j"
                   R"j("b":{"c":[[1,"… (+1 more of 2; use offset or match)"],)j"
                   R"j("… (+1 more of 2; use offset or match)"]},"d":"x"})j"));
  // The query's limit is also the number of elements kept in a rendered array. With 2 of 3 kept, a
  // text is appended in place of the rest, telling how many are missing and how to reach them.
  EXPECT_EQ(
      extract(parsed(R"({"a":[1,2,3]})"), query(std::nullopt, std::nullopt, 0, 2)),
      "{\n  \"a\": [\n    1,\n    2,\n    \"\u2026 (+1 more of 3; use offset or match)\"\n  ]\n}");
}

TEST(Extract, ObjectsSearchedByMatch) {
  const Value out = parsed(
      R"({"status":"Done","errors":["Error 1 bad","fine","error 2 worse"],"log":"ok\nerror: x\n",)"
      R"("error_count":2,"nested":{"k":"an error"},"none":null})");
  // Without a path the filter is tried on each member. Arrays and multi-line texts give a listing
  // of their own hits under the member's name; other members are matched as one line of name and
  // value. So error_count is found by its name, nested by its value, and status not at all.
  EXPECT_EQ(extract(out, query(std::nullopt, "error")),
            "errors: 2 of 3 items match `error`:\n[0] Error 1 bad\n[2] error 2 worse\n"
            "log: 1 of 2 items match `error`:\n[1] error: x\n"
            "error_count: 2\n"
            "nested: {\"k\":\"an error\"}");
  // Found by name only: members holding arrays or multi-line texts are found only through
  // their elements or lines.
  EXPECT_EQ(extract(parsed(R"({"Tags":["a"],"tag_line":"x\ny","tagged":true})"),
                    query(std::nullopt, "tag")),
            "tagged: true");
  // The message stands in for an empty answer when no member matches.
  EXPECT_EQ(extract(out, query(std::nullopt, "nothing")), "nothing here matches `nothing`.");
}

TEST(Extract, QueryFromInput) {
  // The invocation member is not part of the query and is passed over.
  const auto q = EvidenceQuery::from_input(
      parsed(R"({"path":"rows","match":"x","offset":5,"limit":0,"invocation":"inv:1"})"));
  EXPECT_EQ(q.path, "rows");
  EXPECT_EQ(q.match, "x");
  EXPECT_EQ(q.offset, 5U);
  // Zero is kept as given here; it is the reading of a page that treats it as 1.
  EXPECT_EQ(q.limit, 0U);
  // A value of the wrong kind counts as absent and raises no error: a number as path, a negative
  // offset, and a limit written as a fraction even though 2.0 is whole.
  const auto d = EvidenceQuery::from_input(parsed(R"({"path":3,"offset":-1,"limit":2.0})"));
  EXPECT_EQ(d.path, std::nullopt);
  EXPECT_EQ(d.match, std::nullopt);
  EXPECT_EQ(d.offset, 0U);
  EXPECT_EQ(d.limit, 40U);
}

TEST(OneLine, JoinsLinesAndCuts) {
  // A bare text has its line break turned into a space. Inside an object the break is already
  // written as an escape, so the line below expects it unchanged.
  EXPECT_EQ(one_line(Value("a\nb")), "a b");
  EXPECT_EQ(one_line(parsed(R"({"t":"a\nb"})")), R"({"t":"a\nb"})");
  // The ellipsis is added after the 400 characters that are kept, so a cut line has 401.
  EXPECT_EQ(one_line(Value(std::string(401, 'x'))), std::string(400, 'x') + "\u2026");
  EXPECT_EQ(one_line(Value(std::string(400, 'x'))), std::string(400, 'x'));
  EXPECT_EQ(text_of(Value("s")), "s");
  EXPECT_EQ(text_of(Value(nullptr)), "null");
}

// ---- the card text ----

TEST(CardForModel, Lines) {
  // Sixteen identifiers, the first of them empty. Empty ones are skipped before the first twelve
  // are taken, so the card ends at i12 and not at i11.
  std::vector<std::string> ids = {"", "i1"};
  for (int i = 2; i <= 15; ++i) ids.push_back("i" + std::to_string(i));
  auto card =
      EvidenceCard::create(vok_core::InvocationId("0123456789abcdef"), "files.read", true,
                           "read a (3 lines)")
          .with_identifiers(ids)
          .with_produced({vok_core::ArtifactId("abcdef0123456789"), vok_core::ArtifactId("ffff")});
  // The call's id is shortened to 8 characters and an artifact's to 12; an id shorter than that,
  // such as ffff, is shown whole.
  EXPECT_EQ(card_for_model(card),
            "[inv:01234567] files.read: read a (3 lines)\n"
            "  identifiers: i1, i2, i3, i4, i5, i6, i7, i8, i9, i10, i11, i12\n"
            "  produced: art:abcdef012345, art:ffff\n"
            "  (get_evidence(\"inv:01234567\") reads exact rows; add match to filter)");
  // A list holding nothing but empty identifiers counts as empty, so its line is left out
  // altogether, as is the one for produced artifacts.
  card.identifiers = {"", ""};
  card.produced.clear();
  EXPECT_EQ(card_for_model(card),
            "[inv:01234567] files.read: read a (3 lines)\n"
            "  (get_evidence(\"inv:01234567\") reads exact rows; add match to filter)");
}

// ---- card reuse ----

constexpr std::string_view kProject = "5b7e8f0a-1c2d-4e3f-8a9b-0c1d2e3f4a5b";

// A store in a scratch folder with a fixed start of the turn, so that the results do not depend on
// the clock. The folder is declared before the store because members are built in order and
// destroyed in reverse: the store goes while its folder is still there.
struct ReuseFixture {
  vok_test::TempDir dir;
  vok_store::Store store = vok_test::open_store(dir.path());
  vok_core::time::DateTime turn_start =
      vok_core::time::DateTime::from_unix_nanos(1'800'000'000LL * 1'000'000'000LL);

  // Gives a moment relative to the start of the turn; negative seconds lie in an earlier turn.
  vok_core::time::DateTime at(int seconds) const {
    return vok_core::time::DateTime::from_unix_nanos((1'800'000'000LL + seconds) * 1'000'000'000LL);
  }
  // Stores a card that a later lookup can find by its digest. The fatal check leaves this function
  // only, so the test itself runs on after a failure.
  void put_card(std::string_view digest, bool ok, vok_core::time::DateTime made) {
    auto card = EvidenceCard::create(vok_core::InvocationId::create(), "files.read", ok, "s");
    card.call_digest = std::string(digest);
    card.created_at = made;
    ASSERT_TRUE(store.research().put_card(kProject, card).has_value());
  }
  // Returns the id as text, from which the tests cut the prefixes they use as input.
  std::string add_artifact(std::string name) {
    auto a =
        vok_core::Artifact::create(vok_core::ArtifactId::of_bytes(name), vok_core::ArtifactKind(),
                                   std::move(name), 1, vok_core::Provenance());
    EXPECT_TRUE(store.projects().put_artifact(kProject, a).has_value());
    return a.id.str();
  }
};

// The name matches the one on the stored cards; risk and reuse are the two properties the rules
// depend on.
vok_core::ActionDescriptor action(vok_core::RiskTier risk, vok_core::Reuse reuse) {
  auto d = vok_core::ActionDescriptor::create("files.read", "Read", risk);
  d.reuse = reuse;
  return d;
}

TEST(CardReuse, ReadsStoredArtifact) {
  ReuseFixture f;
  const std::string id = f.add_artifact("notes.txt");
  struct Case {
    vok_core::RiskTier risk;
    Value input;
    bool reads;
  };
  // The input must name the artifact in its artifact member, as a text, by the start of its id or
  // by its name. The same name under path does not count. The last case has a full, correct id and
  // fails on the risk tier alone.
  const std::vector<Case> cases = {
      {vok_core::RiskTier::Read, Value{{"artifact", id.substr(0, 10)}}, true},  // a prefix
      {vok_core::RiskTier::Read, Value{{"artifact", "notes.txt"}}, true},       // a name
      {vok_core::RiskTier::Read, Value{{"artifact", "other"}}, false},
      {vok_core::RiskTier::Read, Value{{"path", "notes.txt"}}, false},
      {vok_core::RiskTier::Read, Value{{"artifact", 3}}, false},
      {vok_core::RiskTier::Observe, Value{{"artifact", id}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        reads_stored_artifact(f.store, kProject, action(c.risk, vok_core::Reuse::Auto), c.input),
        c.reads)
        << c.input.dump();
}

TEST(CardReuse, WhichStoredCardsAnswer) {
  ReuseFixture f;
  const std::string id = f.add_artifact("notes.txt");
  const Value by_artifact = {{"artifact", id.substr(0, 12)}};
  const Value by_path = {{"path", "notes.txt"}};
  // One minute before the turn began; the other two cards are made ten seconds into it.
  f.put_card("earlier", true, f.at(-60));
  f.put_card("this-turn", true, f.at(10));
  f.put_card("failed", false, f.at(10));
  struct Case {
    const char* name;
    vok_core::RiskTier risk;
    vok_core::Reuse reuse;
    const char* digest;
    const Value* input;
    // Seconds after the start of the turn, or empty when nothing was changed.
    std::optional<int> last_mutation;
    bool reused;
  };
  using enum vok_core::RiskTier;
  using enum vok_core::Reuse;
  // Volatile and mutating actions are not answered from a card, nor is a failed card used. A
  // stable action accepts a card of an earlier turn. Auto accepts a card of this turn unless
  // something changed after it was made: the card is from second 10, so a change at 10 is fine and
  // one at 11 is not. From an earlier turn, auto accepts it only for a Read action on a stored
  // artifact.
  const std::vector<Case> cases = {
      {"stable, earlier turn", Read, Stable, "earlier", &by_path, {}, true},
      {"volatile never", Read, Volatile, "this-turn", &by_path, {}, false},
      {"mutate never", Mutate, Stable, "this-turn", &by_path, {}, false},
      {"failed card", Read, Stable, "failed", &by_path, {}, false},
      {"no card", Read, Stable, "unknown", &by_path, {}, false},
      {"auto, this turn", Read, Auto, "this-turn", &by_path, {}, true},
      {"auto, this turn, mutation before it", Observe, Auto, "this-turn", &by_path, 5, true},
      {"auto, this turn, mutation at it", Read, Auto, "this-turn", &by_path, 10, true},
      {"auto, this turn, mutation after it", Read, Auto, "this-turn", &by_path, 11, false},
      {"auto, earlier turn, stored artifact", Read, Auto, "earlier", &by_artifact, {}, true},
      {"auto, earlier turn, no artifact", Read, Auto, "earlier", &by_path, {}, false},
      {"auto, earlier turn, observe", Observe, Auto, "earlier", &by_artifact, {}, false},
  };
  for (const auto& c : cases) {
    TurnMoments moments{.started = f.turn_start, .last_mutation = std::nullopt};
    if (c.last_mutation) moments.last_mutation = f.at(*c.last_mutation);
    auto d = action(c.risk, c.reuse);
    auto found = reusable_card(f.store, kProject, d, *c.input, c.digest, moments);
    // The outer value tells whether the lookup worked, the inner one whether a card may answer.
    // Finding none is a normal result, so the two are checked apart.
    ASSERT_TRUE(found.has_value()) << c.name;
    EXPECT_EQ(found->has_value(), c.reused) << c.name;
    if (*found) {
      EXPECT_EQ((*found)->call_digest, c.digest) << c.name;
    }
  }
}

TEST(CardReuse, ReusedResultCitesTheCard) {
  const auto card = EvidenceCard::create(vok_core::InvocationId("0123456789abcdef"), "files.read",
                                         true, "read a (3 lines)\nmore");
  // Only the first line of the summary is quoted, and the id is shortened to 8 characters as on
  // the card itself.
  EXPECT_EQ(reused_result(card),
            "(reused prior evidence) [inv:01234567] files.read \u2014 read a (3 lines)");
}

}  // namespace
}  // namespace vok_runtime::evidence
