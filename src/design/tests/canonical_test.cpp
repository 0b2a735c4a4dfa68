// The canonical bytes of design values: the number layout, the escaping, map orders, the
// golden form of whole documents, and the same bytes in every sink.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "design_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_design/model/unique_json.hpp"

namespace {

using namespace design_test;

TEST(DesignCanonical, NumberLayout) {
  struct Case {
    double value;
    std::string text;
  };
  // Whole numbers keep a ".0" and stay in plain digits up to 1e15; from 1e16 on an exponent with a
  // plus sign is used. On the small side 1e-5 is still written out and 1e-6 is not. Negative zero
  // keeps its sign. NaN and the infinities have no JSON number and become null.
  const Case cases[] = {
      {1, "1.0"},
      {100, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e21, "1e+21"},
      {12.34, "12.34"},
      {-3.75, "-3.75"},
      {0.5, "0.5"},
      {0.001234, "0.001234"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {9007199254740992.0, "9007199254740992.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    // A spacing style holds a single number, which makes it the smallest value that sends a double
    // through the writer.
    Style s{Style::Spacing{c.value}};
    EXPECT_EQ(text_of(s), R"({"kind":"spacing","value":)" + c.text + "}") << c.text;
  }
}

TEST(DesignCanonical, StringEscaping) {
  // The last three characters are appended one by one. Within the literal, the zero byte would end
  // the string early, and the test would not notice that it was missing.
  const std::string name = std::string("q\"b\\s/\xc3\xa9\x7f\t\r\n\b\f") + '\x01' + '\x1f' + '\0';
  Page page{name, {}};
  EXPECT_EQ(text_of(page),
            "{\"name\":\"q\\\"b\\\\s/\xc3\xa9\x7f\\t\\r\\n\\b\\f\\u0001\\u001f\\u0000\","
            "\"screen_ids\":[]}");
}

// A text that looks like a number, inside a string, is never given an exponent sign.
TEST(DesignCanonical, NumbersInStringsStayAsTheyAre) {
  Page page{"1e16", {"2e5", "e9"}};
  EXPECT_EQ(text_of(page), R"({"name":"1e16","screen_ids":["2e5","e9"]})");
}

TEST(DesignCanonical, EmptyDocumentGolden) {
  // Empty lists and maps are written out and not left out, so a new document already shows its
  // full set of members in their fixed order.
  const Document d = empty_document("doc-1", "Design");
  EXPECT_EQ(text_of(d),
            R"({"schema_version":1,"document_id":"doc-1","revision":0,"name":"Design",)"
            R"("page_ids":[],"pages":{},"nodes":{},"component_defs":{},"styles":{},"assets":{},)"
            R"("interaction_links":[],"detachments":[]})");
}

TEST(DesignCanonical, MapsInByteOrder) {
  Document d = empty_document("doc-1", "Design");
  for (const std::string id : {"b", "a", "B", "ab", "_x", "1", "-z", "\xc3\xa9"})
    d.styles[id] = Style{Style::Radius{1}};
  auto text = text_of(d.styles);
  std::vector<std::size_t> at;
  // The order is that of unsigned bytes: "-" is 0x2d, "1" 0x31, "B" 0x42, "_" 0x5f, "a" 0x61, and
  // the accented letter starts with 0xc3. Compared as signed characters, that last one would come
  // first.
  for (const std::string id : {"-z", "1", "B", "_x", "a", "ab", "b", "\xc3\xa9"})
    at.push_back(text.find("\"" + id + "\":"));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  // A missing key gives npos, the largest value, and at the end of the list it would still count
  // as sorted. This rules that out.
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0);
}

TEST(DesignCanonical, NodeGoldenAndOmissions) {
  Node n = plain_node(text_kind("Hi"));
  // The left padding is set before the radius, but the text below has the radius first. The
  // entries follow the order of the slots, not that of insertion.
  n.scalar_styles.entries[ScalarStyleSlot::padding_left] = "a";
  n.scalar_styles.entries[ScalarStyleSlot::radius] = "b";
  EXPECT_EQ(text_of(n),
            R"({"name":"Node","parent_id":null,"child_ids":[],)"
            R"("geometry":{"x":0.0,"y":0.0,"width":{"kind":"fixed","value":100.0},)"
            R"("height":{"kind":"fixed","value":50.0},"min_width":null,"max_width":null,)"
            R"("min_height":null,"max_height":null},"layout":{"kind":"free"},)"
            R"("appearance":{"fill":null,"text_color":null,"stroke":null,"radius":0.0,)"
            R"("opacity":1.0,"shadows":[],"clip":false,"text_style":null},)"
            R"("scalar_styles":{"radius":"b","padding_left":"a"},"breakpoints":[],)"
            R"("visible":true,"locked":false,"kind":{"kind":"text","text":"Hi"}})");
  // An empty style map is left out altogether, unlike the empty breakpoints, which stay as a list.
  // The original sources are likewise written only when set, while other absent values such as the
  // parent appear as null.
  n.scalar_styles.entries.clear();
  n.original_svg = svg_source("<svg/>");
  const std::string t = text_of(n);
  EXPECT_EQ(t.find("scalar_styles"), std::string::npos);
  EXPECT_NE(t.find(R"("original_svg":{"sha256":")"), std::string::npos);
  EXPECT_EQ(t.find("original_html"), std::string::npos);
}

TEST(DesignCanonical, ValueTextsGolden) {
  Layout row{Layout::Row{8, {}, Alignment::center, false}};
  Layout stack{Layout::Stack{12, {16, 16, 16, 16}, Alignment::stretch}};
  EXPECT_EQ(text_of(row),
            R"({"kind":"row","gap":8.0,"padding":{"top":0.0,"right":0.0,"bottom":0.0,)"
            R"("left":0.0},"align":"center","wrap":false})");
  EXPECT_EQ(text_of(stack),
            R"({"kind":"stack","gap":12.0,"padding":{"top":16.0,"right":16.0,"bottom":16.0,)"
            R"("left":16.0},"align":"stretch"})");
  // The missing dark color is written as null, so every color style has the same members.
  EXPECT_EQ(text_of(Style{Style::Color{"#335eb7", std::nullopt}}),
            R"({"kind":"color","light":"#335eb7","dark":null})");
  EXPECT_EQ(
      text_of(Style{Style::Text{"inter", 14, 400, 1.5}}),
      R"({"kind":"text","font_asset_id":"inter","size":14.0,"weight":400,"line_height":1.5})");
  // The index belongs to slots that can occur more than once. A gradient stop and a shadow write
  // it, the shadow even when it is 0, while a fill leaves it out.
  EXPECT_EQ(text_of(StyleSlot{StyleSlot::Kind::gradient_stop, 2}),
            R"({"kind":"gradient_stop","index":2})");
  EXPECT_EQ(text_of(StyleSlot{StyleSlot::Kind::fill, 0}), R"({"kind":"fill"})");
  EXPECT_EQ(text_of(Sizing::hug()), R"({"kind":"hug"})");
  OverrideValue style{OverrideValue::Style{StyleSlot{StyleSlot::Kind::shadow, 0}, "brand"}};
  EXPECT_EQ(text_of(style),
            R"({"kind":"style","value":{"slot":{"kind":"shadow","index":0},"style_id":"brand"}})");
  // Fields that were not set still appear: the byte count as 0 and the optional ones as null.
  Asset font;
  font.path = "f";
  font.media_type = "font/woff2";
  font.digest = "d";
  EXPECT_EQ(text_of(font),
            R"({"path":"f","media_type":"font/woff2","byte_count":0,"digest":"d","width":null,)"
            R"("height":null,"source":null,"attribution":null,"license":null,)"
            R"("embedding_allowed":null})");
}

TEST(DesignCanonical, RoundTripGivesTheSameBytes) {
  Builder b = one_screen();
  b.style("brand", Style{Style::Color{"#112233", "#445566"}});
  // The largest 64-bit integer, 18446744073709551615, has no exact double. It survives the round
  // trip only if the revision is read as an integer all the way.
  b.doc.revision = std::numeric_limits<std::uint64_t>::max();
  b.doc.nodes["t1"].appearance.shadows.push_back(
      Shadow{ColorValue::style("brand"), -20.5, 4, 0, -2});
  // A breakpoint that sets some overrides and leaves another absent, so the absent one must come
  // back absent and not as a default.
  b.doc.nodes["t1"].breakpoints.push_back(
      Breakpoint{768, Sizing::fill(), std::nullopt, Layout{Layout::Free{}}, false});
  const std::string first = text_of(b.doc);
  auto read = vok_design::model::read_strict<Document>(first);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, b.doc);
  // Equal values alone would not be enough. Hashes are taken over the bytes, so a second writing
  // must repeat the first exactly.
  EXPECT_EQ(text_of(*read), first);
}

// The hashing sink sees exactly the bytes of the buffer.
TEST(DesignCanonical, SameBytesInEverySink) {
  Builder b = one_screen();
  b.doc.nodes["t1"].geometry.x = 1e16;  // an exponent, rewritten on the way
  const std::string text = text_of(b.doc);
  // This sink keeps the pieces in the order they arrive. However the writer splits its output, the
  // joined text must equal the buffered one.
  struct ShaSink final : vok_core::json::Sink {
    std::string seen;
    vok_core::json::Status write(std::string_view bytes) override {
      seen.append(bytes);
      return {};
    }
  } sink;
  ASSERT_TRUE(write_canonical(sink, b.doc).has_value());
  EXPECT_EQ(sink.seen, text);
  // Makes sure the document really holds a rewritten exponent. Without one, the comparison above
  // would say nothing about that step.
  EXPECT_NE(text.find("1e+16"), std::string::npos);
  vok_core::json::CountingSink counter;
  ASSERT_TRUE(write_canonical(counter, b.doc).has_value());
  // The added plus sign makes "1e+16" one byte longer than "1e16", so a count taken before the
  // rewriting would come out short.
  EXPECT_EQ(counter.count(), text.size());
}

}  // namespace
