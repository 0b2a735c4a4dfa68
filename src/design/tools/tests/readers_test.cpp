// The bounded readers: the argument readers' refusals as tables, the text read schema as its
// exact text, and the document and text views at their bounds (512 and 513 characters, a node
// of 4,096 and 4,097 bytes, the 32,768-byte budget, 20 children, 100 pages, characters outside
// the basic multilingual plane).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "design_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design_tools/readers/readers.hpp"

namespace design_tools_test {
namespace {

using namespace design_test;
namespace adapter = vok_design_tools::adapter;
namespace json = vok_core::json;
using adapter::Value;

// Feeds JSON arguments to the argument readers and built documents to the two view functions, then
// compares what comes back with exact expected values. In the table tests a success or a refusal
// is folded into one string, so a single expected column covers both. The tests of views build
// their own document with the fixture's Builder, call bounded_document or bounded_text, and look
// into the returned JSON by key and index. Nothing is shared between tests, so their order does
// not matter.
Value args(std::string_view text) {
  // The parse result is dereferenced unchecked, so a table input must be valid JSON. Wrong shapes,
  // such as the array [1,2], are fine and reach the reader under test.
  return *json::parse(text);
}

// Takes any result type whose error has a message(). A success gives the empty string, so a case
// that expects a refusal fails visibly when the reader accepts the input.
template <class T>
std::string refusal(const T& r) {
  return r ? std::string() : r.error().message();
}

TEST(DesignReaders, PageSize) {
  struct Case {
    std::string_view input;
    std::uint64_t maximum;
    std::string expected;  // the size, or the refusal
  };
  // With no limit given, the maximum itself is the page size: {} gives 50 or 100. A value over the
  // maximum is refused rather than lowered to it. The JSON type counts as well as the number, so
  // 10.0 is refused although it is whole, and an explicit null is not the same as a missing key.
  const std::vector<Case> cases = {
      {R"({})", 50, "50"},
      {R"({})", 100, "100"},
      {R"({"limit":1})", 50, "1"},
      {R"({"limit":50})", 50, "50"},
      {R"({"limit":100})", 100, "100"},
      {R"({"limit":51})", 50, "tool error: Invalid page size"},
      {R"({"limit":101})", 100, "tool error: Invalid page size"},
      {R"({"limit":0})", 50, "tool error: Invalid page size"},
      {R"({"limit":-1})", 50, "tool error: Invalid page size"},
      {R"({"limit":2.5})", 50, "tool error: Invalid page size"},
      {R"({"limit":10.0})", 50, "tool error: Invalid page size"},
      {R"({"limit":"10"})", 50, "tool error: Invalid page size"},
      {R"({"limit":null})", 50, "tool error: Invalid page size"},
  };
  for (const Case& c : cases) {
    const auto size = adapter::page_limit(args(c.input), c.maximum);
    EXPECT_EQ(size ? std::to_string(*size) : refusal(size), c.expected) << c.input;
  }
  // A value built in code (signed) reads as one parsed from text (unsigned).
  EXPECT_EQ(*adapter::page_limit(Value{{"limit", 7}}, 50), 7u);
}

TEST(DesignReaders, Selection) {
  // ids_of(2) gives {"node_ids":["n0","n1"]}. The ids are distinct, so a list of 51 can be refused
  // for its length alone and not as a repeat.
  const auto ids_of = [](int n) {
    std::string out = R"({"node_ids":[)";
    for (int i = 0; i < n; ++i) out += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
    return out + "]}";
  };
  struct Case {
    std::string input;
    std::string expected;  // the ids joined by spaces, "none", or the refusal
  };
  // Without node_ids the answer is "none", and after or limit may then be present. With node_ids
  // the mere presence of a paging key is a conflict, even "after":null. An empty list is refused
  // rather than read as no selection, and accepted ids keep the order given: b before a.
  const std::vector<Case> cases = {
      {R"({})", "none"},
      {R"({"after":"a","limit":3})", "none"},
      {R"({"node_ids":["b","a"]})", "b a"},
      {R"({"node_ids":["a"],"after":null})", "tool error: Choose a selection or a page"},
      {R"({"node_ids":["a"],"limit":5})", "tool error: Choose a selection or a page"},
      {R"({"node_ids":[]})", "tool error: Invalid design selection"},
      {ids_of(51), "tool error: Invalid design selection"},
      {R"({"node_ids":"a"})", "tool error: Invalid design selection"},
      {R"({"node_ids":[1]})", "tool error: Invalid design selection"},
      {R"({"node_ids":["a/b"]})", "tool error: Invalid design selection"},
      {R"({"node_ids":[""]})", "tool error: Invalid design selection"},
      {R"({"node_ids":["a","a"]})", "tool error: Duplicate selected object"},
      // Every entry is checked before repeats are looked for.
      {R"({"node_ids":["a","a","b:c"]})", "tool error: Invalid design selection"},
  };
  for (const Case& c : cases) {
    const auto ids = adapter::selected_node_ids(args(c.input));
    std::string got;
    // There are two layers to unwrap: the outer result holds a refusal or an optional, and the
    // optional is empty when the arguments carry no selection. Only then does the double
    // dereference reach the ids.
    if (!ids)
      got = refusal(ids);
    else if (!*ids)
      got = "none";
    else
      for (const auto& id : **ids) got += (got.empty() ? "" : " ") + id;
    EXPECT_EQ(got, c.expected) << c.input;
  }
  // The largest selection accepted; the table above shows one more id being refused.
  EXPECT_EQ((*adapter::selected_node_ids(args(ids_of(50))))->size(), 50u);
}

TEST(DesignReaders, TextReadRequest) {
  const std::string bad = "tool error: Invalid text read request";
  struct Case {
    std::string input;
    std::string expected;  // "document node revision offset limit", or the refusal
  };
  // A missing offset reads as 0 and a missing limit as 2048. Both upper bounds are inclusive:
  // offset 1048576 and limit 4096 pass, one more is refused. Unknown keys, ids that are empty or
  // hold a slash or colon, and arguments that are not an object all end in the same message.
  const std::vector<Case> cases = {
      {R"({"document_id":"d","node_id":"n","revision":3})", "d n 3 0 2048"},
      {R"({"document_id":"d","node_id":"n","revision":0,"offset":1048576,"limit":4096})",
       "d n 0 1048576 4096"},
      {R"({"document_id":"d","node_id":"n","revision":0,"limit":1})", "d n 0 0 1"},
      {R"({"document_id":"d","node_id":"n","revision":3,"extra":1})", bad},
      {R"({"document_id":"d","node_id":"n"})", bad},
      {R"({"document_id":"d","node_id":"n","revision":-1})", bad},
      {R"({"document_id":"d","node_id":"n","revision":1.5})", bad},
      {R"({"document_id":"d","node_id":"n","revision":"3"})", bad},
      {R"({"document_id":"d","node_id":"n","revision":3,"limit":4097})", bad},
      {R"({"document_id":"d","node_id":"n","revision":3,"limit":0})", bad},
      {R"({"document_id":"d","node_id":"n","revision":3,"offset":1048577})", bad},
      {R"({"document_id":"d","node_id":"n","revision":3,"offset":-2})", bad},
      {R"({"document_id":"d/e","node_id":"n","revision":3})", bad},
      {R"({"document_id":"design:d","node_id":"n","revision":3})", bad},
      {R"({"document_id":"d","node_id":"","revision":3})", bad},
      {R"({"document_id":"d","revision":3})", bad},
      {R"({"document_id":7,"node_id":"n","revision":3})", bad},
      {R"([1,2])", bad},
  };
  for (const Case& c : cases) {
    const auto r = adapter::text_read_request(args(c.input));
    const std::string got = r ? r->document_id + " " + r->node_id + " " +
                                    std::to_string(r->revision) + " " + std::to_string(r->offset) +
                                    " " + std::to_string(r->limit)
                              : refusal(r);
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(DesignReaders, TextReadSchema) {
  // The whole dump is compared as one string, so key order and the wording of the descriptions are
  // fixed here too. Any edit to the schema must be made in this text as well.
  EXPECT_EQ(
      json::dump(adapter::text_read_schema()),
      R"({"type":"object","required":["document_id","node_id","revision"],"properties":{)"
      R"("document_id":{"type":"string","description":"Canonical document_id returned by )"
      R"(design.list/read or selection. Do not use the design: resource locator prefix."},)"
      R"("node_id":{"type":"string"},"revision":{"type":"integer","minimum":0},)"
      R"("offset":{"type":"integer","minimum":0,"description":"Offset in Unicode scalar values."},)"
      R"("limit":{"type":"integer","minimum":1,"maximum":4096,"description":"Maximum Unicode )"
      R"(scalar values to return."}},"additionalProperties":false})");
}

// The unit is a string because one character may take several bytes: 512 copies of a four-byte
// character make 2,048 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The compact size of `node` as the view counts it.
std::size_t compact_size(const Node& node) {
  return vok_design::model::canonical_text(node)->size();
}

// A container whose compact JSON is exactly `bytes` long (its name padded).
Node node_of_size(std::size_t bytes) {
  Node n = plain_node();
  const std::size_t base = compact_size(n);
  // Each x adds exactly one byte to the JSON, as it needs no escaping. The requested size must not
  // be below that of the plain node, because the subtraction is unsigned and would wrap round to a
  // huge length. The check that follows confirms the result.
  n.name += std::string(bytes - base, 'x');
  EXPECT_EQ(compact_size(n), bytes);
  return n;
}

TEST(DesignReaders, DocumentPageOfSummaries) {
  Builder b = one_screen();
  // Numbering from 100 gives all these ids three digits, so their string order is also their
  // numeric order. Together with t1 they make 26 children of s1.
  for (int i = 0; i < 25; ++i) b.child("s1", "c" + std::to_string(100 + i));
  for (int i = 2; i <= 101; ++i) b.page("p" + std::to_string(i));
  const Document& d = b.doc;

  // Ascending ids, from the start: c100 … c124, s1, t1; the first page of 3.
  auto first = adapter::bounded_document(d, std::nullopt, 3, std::nullopt);
  ASSERT_TRUE(first) << refusal(first);
  ASSERT_EQ((*first)["nodes"].size(), 3u);
  EXPECT_EQ((*first)["nodes"][0]["id"], "c100");
  EXPECT_EQ((*first)["nodes"][2]["id"], "c102");
  // There are 101 pages and the list stops at 100, while page_count still gives the full number.
  // The pages keep document order: sorted as strings, p100 would stand near the front instead of
  // at index 99.
  EXPECT_EQ((*first)["page_ids"].size(), 100u);
  EXPECT_EQ((*first)["page_ids"][99], "p100");
  EXPECT_EQ((*first)["page_count"], 101);
  // The next page after the last id shown; an `after` that names no object still pages.
  auto next = adapter::bounded_document(d, std::string("c102"), 2, std::nullopt);
  EXPECT_EQ((*next)["nodes"][0]["id"], "c103");
  // As a string, c1240 sorts after c124 and before s1, so only s1 and t1 are left.
  auto between = adapter::bounded_document(d, std::string("c1240"), 50, std::nullopt);
  ASSERT_EQ((*between)["nodes"].size(), 2u);
  EXPECT_EQ((*between)["nodes"][0]["id"], "s1");
  // Paging on from the last id gives an empty list, not a refusal.
  EXPECT_EQ((*adapter::bounded_document(d, std::string("t1"), 50, std::nullopt))["nodes"].size(),
            0u);

  // The screen's summary: its first 20 children of 26, and its full node (small enough).
  auto screen =
      adapter::bounded_document(d, std::nullopt, 50, std::vector<std::string>{"s1", "t1"});
  ASSERT_TRUE(screen) << refusal(screen);
  const Value& s1 = (*screen)["nodes"][0];
  EXPECT_EQ(s1["kind"], "screen");
  EXPECT_EQ(s1["child_ids"].size(), 20u);
  // Children appear in the order the parent holds them, not sorted by id, or c100 would come
  // first.
  EXPECT_EQ(s1["child_ids"][0], "t1");
  EXPECT_EQ(s1["child_count"], 26);
  EXPECT_EQ(s1["parent_id"], nullptr);
  EXPECT_EQ(s1["text"], nullptr);
  EXPECT_EQ(s1["details_complete"], true);
  // The embedded node must match the canonical text byte for byte, key order included.
  EXPECT_EQ(json::dump(s1["node"]), *vok_design::model::canonical_text(d.nodes.at("s1")));
  // The text's summary, every key in its place.
  const Value& t1 = (*screen)["nodes"][1];
  std::vector<std::string> keys;
  for (const auto& [key, _] : t1.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "text", "text_truncated",
                                            "details_complete", "node", "parent_id", "child_ids",
                                            "child_count", "geometry", "visible", "locked"}));
  EXPECT_EQ(json::dump(t1["geometry"]),
            *vok_design::model::canonical_text(d.nodes.at("t1").geometry));
  EXPECT_EQ(t1["kind"], "text");
  EXPECT_EQ(t1["text"], "Hello");
  EXPECT_EQ(t1["parent_id"], "s1");
  EXPECT_EQ(t1["visible"], true);
  EXPECT_EQ(t1["locked"], false);
  std::vector<std::string> view_keys;
  for (const auto& [key, _] : screen->items()) view_keys.push_back(key);
  EXPECT_EQ(view_keys, (std::vector<std::string>{"document_id", "name", "revision", "page_ids",
                                                 "page_count", "nodes"}));
  // One missing id refuses the whole call, although t1 exists, and the message names the missing
  // one.
  EXPECT_EQ(refusal(adapter::bounded_document(d, std::nullopt, 50,
                                              std::vector<std::string>{"t1", "gone"})),
            "Selected object gone is unavailable");
}

TEST(DesignReaders, SummaryBounds) {
  Builder b = one_screen();
  // 512 characters (of four bytes each) are shown whole; 513 are cut and carry no node.
  b.child("s1", "e512", text_kind(repeat("\U0001F600", 512)));
  // The limit counts characters, not bytes: the text of e512 is already 2,048 bytes long and is
  // still shown whole.
  b.child("s1", "e513", text_kind(repeat("\U0001F600", 513)));
  // These nodes go straight into the map without becoming anyone's child; the view finds them
  // because they are selected by id.
  b.doc.nodes["k4096"] = node_of_size(4'096);
  b.doc.nodes["k4097"] = node_of_size(4'097);
  auto view = adapter::bounded_document(b.doc, std::nullopt, 50,
                                        std::vector<std::string>{"e512", "e513", "k4097", "k4096"});
  ASSERT_TRUE(view) << refusal(view);
  const Value& nodes = (*view)["nodes"];
  EXPECT_EQ(nodes[0]["text_truncated"], false);
  EXPECT_EQ(nodes[0]["details_complete"], true);
  EXPECT_EQ(nodes[0]["text"], repeat("\U0001F600", 512));
  EXPECT_EQ(nodes[1]["text_truncated"], true);
  EXPECT_EQ(nodes[1]["details_complete"], false);
  EXPECT_EQ(nodes[1]["node"], nullptr);
  // The cut falls between characters, leaving the first 512 of the 513 intact.
  EXPECT_EQ(nodes[1]["text"], repeat("\U0001F600", 512));
  // The 4,097-byte node is left out with the whole budget free; the 4,096-byte one is not.
  EXPECT_EQ(nodes[2]["details_complete"], false);
  EXPECT_EQ(nodes[2]["node"], nullptr);
  EXPECT_EQ(nodes[3]["details_complete"], true);
}

TEST(DesignReaders, DetailBudget) {
  Builder b;
  // Eight nodes of 4,000 bytes spend 32,000 of the 32,768; the ninth does not fit, and of
  // the later smaller ones a node a byte too large for what is left is left out while the
  // next, which fits exactly, is not; then nothing fits.
  for (int i = 0; i < 9; ++i) b.doc.nodes["a" + std::to_string(i)] = node_of_size(4'000);
  b.doc.nodes["c"] = node_of_size(769);
  b.doc.nodes["d"] = node_of_size(768);
  // The plain node without padding. Once d has taken the last 768 bytes, even this one is left
  // out.
  b.doc.nodes["e"] = node_of_size(compact_size(plain_node()));
  auto view = adapter::bounded_document(b.doc, std::nullopt, 50, std::nullopt);
  ASSERT_TRUE(view) << refusal(view);
  const Value& nodes = (*view)["nodes"];
  // Running out of budget drops only the embedded node; all twelve summaries are still listed.
  ASSERT_EQ(nodes.size(), 12u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(nodes[i]["details_complete"], true) << i;
  // At 4,000 bytes this node is within the limit for a single node, so it is the budget alone that
  // leaves it out.
  EXPECT_EQ(nodes[8]["details_complete"], false);
  EXPECT_EQ(nodes[9]["details_complete"], false);
  EXPECT_EQ(nodes[9]["node"], nullptr);
  EXPECT_EQ(nodes[10]["details_complete"], true);
  EXPECT_EQ(nodes[11]["details_complete"], false);
}

TEST(DesignReaders, TextSlices) {
  Builder b = one_screen();
  // Nine characters: ASCII, two outside the basic multilingual plane, an accented one.
  const std::string smile = "\U0001F600";
  const std::string hwair = "\U00010348";
  const std::string e_acute = "\u00e9";
  // Positions by character are a 0, b 1, smile 2, c 3, hwair 4, d 5, e_acute 6, e 7 and f 8. The
  // same text takes 16 bytes in UTF-8, so an offset counted in bytes would land elsewhere.
  b.child("s1", "t2", text_kind("ab" + smile + "c" + hwair + "d" + e_acute + "ef"));
  const Document& d = b.doc;
  // The request is dereferenced even if its check fails, so inputs here must be well formed; the
  // refusals in this table come from bounded_text.
  const auto read = [&](std::string_view input) {
    auto request = adapter::text_read_request(args(input));
    EXPECT_TRUE(request) << refusal(request);
    auto view = adapter::bounded_text(d, *request);
    return view ? json::dump(*view) : view.error().message();
  };
  // The text and next are pasted in raw. That lets next be a number or a bare null, but the text
  // must hold nothing that JSON would escape.
  const auto view = [](std::uint64_t offset, const std::string& text, std::string_view next) {
    return R"({"document_id":"doc-1","revision":0,"node_id":"t2","offset":)" +
           std::to_string(offset) + R"(,"text":")" + text + R"(","next_offset":)" +
           std::string(next) + R"(,"total_characters":9})";
  };
  struct Case {
    std::string input;
    std::string expected;
  };
  // Offset 1 with limit 3 covers characters 1 to 3, so next_offset is 4. Offset 6 with limit 3
  // reaches 9, the total, so next_offset is null. Offset 9 itself is allowed and gives empty text;
  // 10 is refused. A wrong document id and a stale revision share one message.
  const std::vector<Case> cases = {
      {R"({"document_id":"doc-1","node_id":"t2","revision":0,"offset":1,"limit":3})",
       view(1, "b" + smile + "c", "4")},
      {R"({"document_id":"doc-1","node_id":"t2","revision":0,"offset":4,"limit":2})",
       view(4, hwair + "d", "6")},
      // Up to the end exactly, past it, and from the end.
      {R"({"document_id":"doc-1","node_id":"t2","revision":0,"offset":6,"limit":3})",
       view(6, e_acute + "ef", "null")},
      {R"({"document_id":"doc-1","node_id":"t2","revision":0,"offset":8,"limit":4096})",
       view(8, "f", "null")},
      {R"({"document_id":"doc-1","node_id":"t2","revision":0})",
       view(0, "ab" + smile + "c" + hwair + "d" + e_acute + "ef", "null")},
      {R"({"document_id":"doc-1","node_id":"t2","revision":0,"offset":9})", view(9, "", "null")},
      {R"({"document_id":"doc-1","node_id":"t2","revision":0,"offset":10})",
       "Text offset is past the end"},
      {R"({"document_id":"doc-1","node_id":"t2","revision":1})",
       "Design changed. Read its current revision"},
      {R"({"document_id":"doc-2","node_id":"t2","revision":0})",
       "Design changed. Read its current revision"},
      {R"({"document_id":"doc-1","node_id":"gone","revision":0})",
       "Selected object is unavailable"},
      {R"({"document_id":"doc-1","node_id":"s1","revision":0})", "Object is not text"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace design_tools_test
