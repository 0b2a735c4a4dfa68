// The whole-document check: a table of small documents, each built from a valid one by one
// change, and the message of the first rule it breaks (or success).
#include <functional>

#include <gtest/gtest.h>

#include "design_fixture.hpp"

namespace {

using namespace design_test;

// One row of a table. The change starts from the document that one_screen() builds, so a row
// states just its difference from a valid document, and the message is compared in full, not as a
// substring.
struct DocCase {
  std::string what;
  std::function<void(Builder&)> change;
  std::string message;  // empty: valid
};

// Flattens the result to one string so that success and failure share a single comparison. Success
// is the empty string, which works as long as a failure carries a message that is not empty.
std::string doc_verdict(const Document& d) {
  auto v = d.validate();
  return v ? std::string() : v.error().message();
}

// Builds a new document for each row, so a change cannot leak into the next one. EXPECT rather
// than ASSERT lets the rows after a failure still run, and the label tells which row of the table
// failed.
void check_all(const std::vector<DocCase>& cases) {
  for (const auto& c : cases) {
    Builder b = one_screen();
    c.change(b);
    EXPECT_EQ(doc_verdict(b.doc), c.message) << c.what;
  }
}

// A component "c" whose root "cr" holds a text "ct", placed by instance "i1" on screen s1.
void with_component(Builder& b) {
  b.root("cr");
  b.child("cr", "ct", text_kind("Label"));
  b.component("c", "cr");
  b.child("s1", "i1", instance_kind("c"));
}

// Sets the width and leaves the other fields at their defaults, so a test of breakpoint order has
// nothing else in the breakpoint to be refused for.
Breakpoint from_width(std::uint32_t w) {
  Breakpoint b;
  b.min_width = w;
  return b;
}

// Hangs a single line of nodes under s1, each the parent of the next. Because s1 counts as level
// 1, the loop starts at 2: for levels = 4 it adds d2, d3 and d4, and for levels = 1 it adds
// nothing.
void chain_of_depth(Builder& b, int levels) {  // s1 is level 1
  std::string parent = "s1";
  for (int i = 2; i <= levels; ++i) {
    const std::string id = "d" + std::to_string(i);
    b.child(parent, id);
    parent = id;
  }
}

TEST(DesignValidate, HeaderAndPages) {
  check_all({
      {"valid", [](Builder&) {}, ""},
      {"empty document", [](Builder& b) { b.doc = empty_document("doc-1", "D"); }, ""},
      {"version 2 first",
       [](Builder& b) {
         // Two things are changed here, the version and an id with a space in it. The expected
         // message names the version, which pins that it is checked before the identity.
         b.doc.schema_version = 2;
         b.doc.document_id = "a b";
       },
       "Unsupported design version"},
      {"name 513 bytes", [](Builder& b) { b.doc.name = std::string(513, 'n'); },
       "Invalid design identity or size"},
      {"name 512 bytes", [](Builder& b) { b.doc.name = std::string(512, 'n'); }, ""},
      {"blank name", [](Builder& b) { b.doc.name = "   "; }, "Invalid design identity or size"},
      {"page ids one short",
       [](Builder& b) {
         // The page is added in full and then its list entry is taken away, leaving two pages in
         // the map against one id in the list. The mismatch in counts is what gets refused.
         b.page("p2");
         b.doc.page_ids.pop_back();
       },
       "Invalid design identity or size"},
      {"page listed twice, one page", [](Builder& b) { b.doc.page_ids.push_back("p1"); },
       "Invalid design identity or size"},
      {"page listed twice, two pages",
       [](Builder& b) {
         // Writing to the map directly leaves the new page unlisted, so that listing p1 again
         // makes two ids for two pages. With the counts equal, the check gets past the size rule,
         // and the repeated id is reported instead.
         b.doc.pages["p2"] = Page{"P", {}};
         b.doc.page_ids.push_back("p1");
       },
       "Duplicate or invalid page"},
      {"missing page",
       [](Builder& b) {
         // The counts are two and two again, so the size rule is satisfied. The refusal comes from
         // looking up p3, which is in the list but not in the map.
         b.doc.pages["p2"] = Page{"P", {}};
         b.doc.page_ids.push_back("p3");
       },
       "Missing page"},
      {"page name", [](Builder& b) { b.doc.pages["p1"].name = ""; }, "Invalid page name"},
      {"missing screen", [](Builder& b) { b.doc.pages["p1"].screen_ids.push_back("nope"); },
       "Missing screen"},
      {"container as screen", [](Builder& b) { b.doc.pages["p1"].screen_ids.push_back("t1"); },
       "Invalid screen root"},
      {"screen on two pages",
       [](Builder& b) {
         // s1 stays listed on p1 as well. The screen itself is valid, and it is the second listing
         // that fails, since a screen belongs to one page.
         b.page("p2");
         b.doc.pages["p2"].screen_ids.push_back("s1");
       },
       "Invalid screen tree"},
      {"screen on no page", [](Builder& b) { b.root("s2", NodeKind{NodeKind::Screen{}}); },
       "Orphan node"},
      {"empty page", [](Builder& b) { b.page("p2"); }, ""},
      {"1,025 detachments", [](Builder& b) { b.doc.detachments.resize(1'025); },
       "Invalid design identity or size"},
  });
}

TEST(DesignValidate, SourcesAndPaths) {
  check_all({
      {"svg source 1 MiB",
       [](Builder& b) {
         // 1,048,576 bytes is exactly 1 MiB and still passes; the next row adds one byte. Together
         // they fix the limit as inclusive.
         b.child("s1", "g").original_svg = svg_source(std::string(1'048'576, 'x'));
       },
       ""},
      {"svg source 1 MiB + 1",
       [](Builder& b) {
         b.child("s1", "g").original_svg = svg_source(std::string(1'048'577, 'x'));
       },
       "Invalid original SVG source"},
      {"svg source on a screen",
       [](Builder& b) { b.doc.nodes["s1"].original_svg = svg_source("<svg/>"); },
       "Invalid original SVG source"},
      {"upper-case digest",
       [](Builder& b) {
         auto s = svg_source("<svg/>");
         // The digest keeps its hexadecimal value and the source is untouched; the letters alone
         // change case. The row therefore pins that a digest must be in lower case. The cast is
         // needed because std::toupper returns an int.
         for (auto& c : s.sha256) c = static_cast<char>(std::toupper(c));
         b.child("s1", "g").original_svg = s;
       },
       "Invalid original SVG source"},
      {"empty html source",
       [](Builder& b) {
         // The digest is taken over the same text as the source, so the refusal is for the missing
         // text and not for a digest that belongs to another source.
         b.child("s1", "g").original_html = HtmlSource{svg_source("").sha256, ""};
       },
       "Invalid original HTML source"},
      {"seventeen svg sources",
       [](Builder& b) {
         // Every source here is 1 MiB, the largest size one may have, so no single source is at
         // fault and the refusal is for all of them together. The ids run from g10 to g26, and
         // each source repeats a different letter, so no two are alike.
         for (int i = 0; i < 17; ++i)
           b.child("s1", "g" + std::to_string(i + 10)).original_svg =
               svg_source(std::string(1'048'576, static_cast<char>('a' + i)));
       },
       "Original SVG sources exceed limits"},
      {"seventeenth is html",
       [](Builder& b) {
         // Sixteen full-size SVG sources stay within the SVG limit, unlike the seventeen above.
         // The HTML source added after them goes over the limit shared by both kinds, which has a
         // message of its own.
         for (int i = 0; i < 16; ++i)
           b.child("s1", "g" + std::to_string(i + 10)).original_svg =
               svg_source(std::string(1'048'576, static_cast<char>('a' + i)));
         // The text is kept in a variable because the digest and the source must be made from the
         // same bytes.
         const std::string t(1'048'576, 'z');
         b.child("s1", "h99").original_html = HtmlSource{svg_source(t).sha256, t};
       },
       "Original sources exceed limits"},
      {"path data 65,536 bytes in all",
       [](Builder& b) {
         // "M0 0" is 4 bytes, so 32,768 - 4 spaces pad the path to 32,768 bytes, and two such
         // paths come to 65,536. The spaces add length without adding commands.
         b.child("s1", "p1", path_kind("M0 0" + std::string(32'768 - 4, ' ')));
         b.child("s1", "p2", path_kind("M0 0" + std::string(32'768 - 4, ' ')));
       },
       ""},
      {"path data 65,537 bytes in all",
       [](Builder& b) {
         b.child("s1", "p1", path_kind("M0 0" + std::string(32'768 - 4, ' ')));
         // One space more than in the row above: 32,768 + 32,769 = 65,537 bytes. Neither path is
         // refused for itself; the limit is on the sum over the document.
         b.child("s1", "p2", path_kind("M0 0" + std::string(32'768 - 3, ' ')));
       },
       "Design path data exceeds limits"},
      {"arc", [](Builder& b) { b.child("s1", "p", path_kind("M0 0 A5 5 0 0 1 10 10")); },
       "Elliptical arc paths are not supported"},
      {"arc then syntax error",
       [](Builder& b) { b.child("s1", "p", path_kind("M0 0 L10 10 A5 5 0 0 1 10 10 X")); },
       "Elliptical arc paths are not supported"},
      {"blank path", [](Builder& b) { b.child("s1", "p", path_kind("   ")); },
       "Invalid or excessive path data"},
  });
}

TEST(DesignValidate, Trees) {
  check_all({
      {"64 levels", [](Builder& b) { chain_of_depth(b, 64); }, ""},
      {"65 levels", [](Builder& b) { chain_of_depth(b, 65); },
       "Duplicate, cyclic or too-deep node"},
      {"child listed twice", [](Builder& b) { b.doc.nodes["s1"].child_ids.push_back("t1"); },
       "Invalid screen tree"},
      {"text with children", [](Builder& b) { b.child("t1", "x"); },
       "This object cannot contain children"},
      {"screen as child", [](Builder& b) { b.child("s1", "s9", NodeKind{NodeKind::Screen{}}); },
       "Invalid parent link"},
      {"parent that does not list it", [](Builder& b) { b.root("o").parent_id = "s1"; },
       "Orphan node"},
      {"child naming another parent",
       [](Builder& b) {
         // s1 still lists t1, but t1 now names another parent. Node x is added so that the named
         // parent does exist, leaving the disagreement between the two links as the thing to
         // refuse.
         b.doc.nodes["t1"].parent_id = "x";
         b.root("x");
       },
       "Invalid parent link"},
      {"missing screen object", [](Builder& b) { b.doc.nodes["s1"].child_ids.push_back("zz"); },
       "Missing screen object"},
      {"id of 129 bytes", [](Builder& b) { b.child("s1", std::string(129, 'i')); },
       "Invalid node properties"},
      {"id of 128 bytes", [](Builder& b) { b.child("s1", std::string(128, 'i')); }, ""},
      {"blank node name", [](Builder& b) { b.doc.nodes["t1"].name = "  "; },
       "Invalid node properties"},
      {"x negative zero", [](Builder& b) { b.doc.nodes["t1"].geometry.x = -0.0; },
       "Invalid node properties"},
      {"min above max",
       [](Builder& b) {
         // Either bound is acceptable alone; the pair is refused because 600 is above 500 and no
         // width could satisfy both.
         b.doc.nodes["t1"].geometry.min_width = 600;
         b.doc.nodes["t1"].geometry.max_width = 500;
       },
       "Invalid node properties"},
      {"breakpoints 320 then 320",
       [](Builder& b) {
         // Equal widths are refused, so the widths must strictly increase along the list. The next
         // row, 320 then 768, is the accepted counterpart.
         b.doc.nodes["t1"].breakpoints = {from_width(320), from_width(320)};
       },
       "Invalid breakpoints"},
      {"breakpoints 320 then 768",
       [](Builder& b) {
         b.doc.nodes["t1"].breakpoints = {from_width(320), from_width(768)};
       },
       ""},
      {"text of 1 MiB + 1",
       [](Builder& b) { b.doc.nodes["t1"].kind = text_kind(std::string(1'048'577, 't')); },
       "Text is too large"},
      {"image of a font",
       [](Builder& b) {
         // The asset exists but is a font. An image node needs an asset of the image kind, and one
         // of another kind gets the same message as one that is absent.
         b.font("f");
         b.child("s1", "im", NodeKind{NodeKind::Image{"f"}});
       },
       "Missing image asset"},
      {"links",
       [](Builder& b) {
         // The two links have different sources, which is allowed even though they share a target.
         // The second shows that a screen may be a source and may link to itself.
         b.doc.interaction_links = {{"t1", "s1"}, {"s1", "s1"}};
       },
       ""},
      {"two links from one source",
       [](Builder& b) {
         // The two links are identical, and still the second is an error rather than a harmless
         // repeat: a source may have one link.
         b.doc.interaction_links = {{"t1", "s1"}, {"t1", "s1"}};
       },
       "Invalid interaction link"},
      {"link to a container",
       [](Builder& b) {
         // g is a real node, so the target is found; it is refused because a link has to lead to a
         // screen.
         b.child("s1", "g");
         b.doc.interaction_links = {{"t1", "g"}};
       },
       "Invalid interaction link"},
  });
}

TEST(DesignValidate, ComponentsAndOverrides) {
  // Makes a text override with an empty instance chain, which addresses a node directly inside the
  // component that the instance places. A row that needs a longer chain sets it afterwards.
  const auto text_override = [](std::string def, std::string text) {
    return InstanceOverride{
        {}, std::move(def), OverrideValue{OverrideValue::Text{std::move(text)}}};
  };
  // Makes a style override for the node ct. The slot is a kind with an index, and the index tells
  // one gradient stop from another.
  const auto style_override = [](StyleSlot slot, std::string style) {
    return InstanceOverride{{}, "ct", OverrideValue{OverrideValue::Style{slot, std::move(style)}}};
  };
  check_all({
      {"component placed", with_component, ""},
      {"component id 129 bytes",
       [](Builder& b) {
         // The root is created first so that the component is complete and the length of its id is
         // the one fault.
         b.root("cr");
         b.component(std::string(129, 'c'), "cr");
       },
       "Invalid component"},
      {"missing root", [](Builder& b) { b.component("c", "nope"); }, "Missing component root"},
      {"root is a screen", [](Builder& b) { b.component("c", "s1"); }, "Invalid component root"},
      {"two definitions, one root",
       [](Builder& b) {
         // Both definitions are well formed taken one by one. Walking the second reaches a node
         // the first has already claimed, which is why the message is the one for duplicate nodes.
         b.root("cr");
         b.component("c", "cr").component("d", "cr");
       },
       "Duplicate, cyclic or too-deep node"},
      {"instance of nothing", [](Builder& b) { b.child("s1", "i1", instance_kind("zz")); },
       "Invalid instance"},
      {"recursive",
       [](Builder& b) {
         // The definition of c contains an instance of c, so expanding it would never end. The
         // instance lies in the definition and not on a screen, which shows that definitions are
         // checked even when nothing places them.
         b.root("cr");
         b.child("cr", "self", instance_kind("c"));
         b.component("c", "cr");
       },
       "Recursive component graph"},
      {"mutually recursive",
       [](Builder& b) {
         // Neither component contains itself directly; the loop is a to b and back to a. It takes
         // following the references from one definition to the next to find it.
         b.root("ar");
         b.child("ar", "ai", instance_kind("b"));
         b.root("br");
         b.child("br", "bi", instance_kind("a"));
         b.component("a", "ar").component("b", "br");
       },
       "Recursive component graph"},
      {"text and visible on one node",
       [&](Builder& b) {
         with_component(b);
         // The two overrides share a node but change different things, so they are not duplicates.
         // What must be unique is the address together with the kind of change, as the next row
         // shows with two texts.
         b.doc.nodes["i1"].kind.instance()->overrides = {
             text_override("ct", "x"),
             InstanceOverride{{}, "ct", OverrideValue{OverrideValue::Visible{false}}}};
       },
       ""},
      {"two texts on one node",
       [&](Builder& b) {
         with_component(b);
         b.doc.nodes["i1"].kind.instance()->overrides = {text_override("ct", "x"),
                                                         text_override("ct", "y")};
       },
       "Duplicate instance override"},
      {"override text 1 MiB + 1",
       [&](Builder& b) {
         with_component(b);
         b.doc.nodes["i1"].kind.instance()->overrides = {
             text_override("ct", std::string(1'048'577, 'x'))};
       },
       "Override text is too large"},
      {"chain of 65",
       [&](Builder& b) {
         with_component(b);
         // ct is a node that can take a text, as the earlier rows show, so it is the chain of 65
         // entries that makes the address unacceptable.
         auto o = text_override("ct", "x");
         o.instance_chain.assign(65, "n");
         b.doc.nodes["i1"].kind.instance()->overrides = {o};
       },
       "Invalid override address"},
      {"gradient stops 2 and 3, then 2 again",
       [&](Builder& b) {
         with_component(b);
         b.style("red", Style{Style::Color{"#ff0000", std::nullopt}});
         // Stops 2 and 3 can both be overridden because the index is part of the key. The repeated
         // 2 is not next to the first one, so comparing neighbours would miss it, and it is
         // refused although it names the same style.
         b.doc.nodes["i1"].kind.instance()->overrides = {
             style_override({StyleSlot::Kind::gradient_stop, 2}, "red"),
             style_override({StyleSlot::Kind::gradient_stop, 3}, "red"),
             style_override({StyleSlot::Kind::gradient_stop, 2}, "red")};
       },
       "Duplicate instance override"},
      {"gradient stop 16",
       [&](Builder& b) {
         with_component(b);
         b.style("red", Style{Style::Color{"#ff0000", std::nullopt}});
         // The style exists and is a color, which the row above shows a gradient stop can take.
         // The index 16 is what puts the slot out of range.
         b.doc.nodes["i1"].kind.instance()->overrides = {
             style_override({StyleSlot::Kind::gradient_stop, 16}, "red")};
       },
       "Invalid override style"},
      {"typography with a color",
       [&](Builder& b) {
         with_component(b);
         b.style("red", Style{Style::Color{"#ff0000", std::nullopt}});
         // The style is found but is of the wrong kind: a typography slot cannot take a color.
         b.doc.nodes["i1"].kind.instance()->overrides = {
             style_override({StyleSlot::Kind::typography, 0}, "red")};
       },
       "Invalid override style"},
      {"font as override asset",
       [&](Builder& b) {
         with_component(b);
         b.font("f");
         b.doc.nodes["i1"].kind.instance()->overrides = {
             InstanceOverride{{}, "ct", OverrideValue{OverrideValue::Asset{"f"}}}};
       },
       "Missing override asset"},
      {"6,000 nodes instanced twice",
       [](Builder& b) {
         // The root and its 5,999 children make 6,000 nodes. They are stored once, and the
         // document passes as stored, but two instances expand to 12,000. The limit is thus also
         // applied to the design as it would be drawn.
         b.root("cr");
         for (int i = 0; i < 5'999; ++i) b.child("cr", "n" + std::to_string(i));
         b.component("c", "cr");
         b.child("s1", "i1", instance_kind("c"));
         b.child("s1", "i2", instance_kind("c"));
       },
       "Expanded design exceeds node limit"},
      {"expanded depth",
       [](Builder& b) {
         // The definition is 41 levels deep, the root and 40 nodes below it, and the chain on the
         // screen is 30. Each is within 64 by itself. Placed under d30, the deepest node lands at
         // level 71 or lower, so depth has to be added up across the instance.
         b.root("cr");
         std::string parent = "cr";
         for (int i = 0; i < 40; ++i) {
           const std::string id = "c" + std::to_string(i);
           b.child(parent, id);
           parent = id;
         }
         b.component("c", "cr");
         chain_of_depth(b, 30);
         b.child("d30", "deep", instance_kind("c"));
       },
       "Expanded design exceeds depth limit"},
  });
}

TEST(DesignValidate, Detachments) {
  // Component "outer" holds an instance "in" of component "inner"; screen s1 holds "i1".
  const auto nested = [](Builder& b) {
    b.root("ir");
    b.child("ir", "it", text_kind("Inner"));
    b.component("inner", "ir");
    b.root("or");
    b.child("or", "in", instance_kind("inner"));
    b.component("outer", "or");
    b.child("s1", "i1", instance_kind("outer"));
    // A tree without a parent, ready to stand in for a detached occurrence. Until a detachment
    // names it, nothing in the document refers to it.
    b.root("copy");
  };
  check_all({
      {"detached occurrence",
       [&](Builder& b) {
         nested(b);
         // Reads as: in the instance i1, with no further instances to pass through, the occurrence
         // of "in" is replaced by the tree under copy.
         b.doc.detachments = {Detachment{"i1", {}, "in", "copy"}};
       },
       ""},
      {"owner inside a definition",
       [&](Builder& b) {
         nested(b);
         // The owner "in" is an instance, but it lives in the definition of outer and not on a
         // screen. A detachment has to start from an instance placed on a screen.
         b.doc.detachments = {Detachment{"in", {}, "it", "copy"}};
       },
       "Invalid detached instance ownership"},
      {"chain of 64",
       [&](Builder& b) {
         nested(b);
         b.doc.detachments = {Detachment{"i1", std::vector<std::string>(64, "x"), "in", "copy"}};
       },
       "Invalid detached instance ownership"},
      {"missing root",
       [&](Builder& b) {
         nested(b);
         // copy is left without a use here too, yet the expected message is about the root that
         // cannot be found.
         b.doc.detachments = {Detachment{"i1", {}, "in", "gone"}};
       },
       "Missing detached root"},
      {"override of the detached occurrence",
       [&](Builder& b) {
         nested(b);
         // The override reaches through "in" to its text, but that occurrence has been detached
         // and its content now lives under copy. The override would have nothing to act on, so it
         // is refused rather than ignored.
         b.doc.nodes["i1"].kind.instance()->overrides = {
             InstanceOverride{{"in"}, "it", OverrideValue{OverrideValue::Text{"x"}}}};
         b.doc.detachments = {Detachment{"i1", {}, "in", "copy"}};
       },
       "Edit detached content directly"},
      {"root with a parent",
       [&](Builder& b) {
         nested(b);
         // t1 exists but is a child of s1. A detached root must stand alone, or the same node
         // would belong to two trees.
         b.doc.detachments = {Detachment{"i1", {}, "in", "t1"}};
       },
       "Invalid detached root"},
      {"overlapping",
       [&](Builder& b) {
         nested(b);
         b.root("copy2");
         // The second address passes through "in", the very occurrence the first one detaches. The
         // two have different roots, so the clash is in the addresses and not in a shared tree.
         b.doc.detachments = {Detachment{"i1", {}, "in", "copy"},
                              Detachment{"i1", {"in"}, "x", "copy2"}};
       },
       "Overlapping detached instances"},
      {"instance inside detached content",
       [&](Builder& b) {
         nested(b);
         // The inner component is valid and could be placed elsewhere. Under a detached root an
         // instance is refused, whatever it refers to.
         b.child("copy", "bad", instance_kind("inner"));
         b.doc.detachments = {Detachment{"i1", {}, "in", "copy"}};
       },
       "Detached trees cannot contain linked instances"},
  });
}

TEST(DesignValidate, StylesAssetsAppearances) {
  const auto color = [](std::string c) { return Style{Style::Color{std::move(c), std::nullopt}}; };
  const auto ref = [](std::string id) { return Style{Style::Reference{std::move(id)}}; };
  // n counts the references and not the color at the end, so refs(b, 64) makes 65 styles. A style
  // may name one that is added later, because nothing is resolved until the document is validated.
  const auto refs = [&](Builder& b, int n) {  // r0 -> r1 -> ... -> r<n-1> -> color
    for (int i = 0; i < n; ++i)
      b.style("r" + std::to_string(i), ref(i + 1 < n ? "r" + std::to_string(i + 1) : "base"));
    b.style("base", color("#000000"));
  };
  check_all({
      {"64 references", [&](Builder& b) { refs(b, 64); }, ""},
      {"65 references", [&](Builder& b) { refs(b, 65); }, "Missing or cyclic style reference"},
      {"cycle", [&](Builder& b) { b.style("a", ref("b")).style("b", ref("a")); },
       "Missing or cyclic style reference"},
      {"bad color", [&](Builder& b) { b.style("c", color("#abc")); }, "Invalid color"},
      {"weight 0",
       [&](Builder& b) {
         // Zero is below the accepted weights, while the next row accepts 1000. The other values
         // are the same in both rows, so the weight alone decides.
         b.font("f").style("t", Style{Style::Text{"f", 12, 0, 1}});
       },
       "Invalid text style"},
      {"weight 1000",
       [&](Builder& b) {
         b.font("f").style("t", Style{Style::Text{"f", 12, 1000, 1}});
       },
       ""},
      {"text style on an image",
       [&](Builder& b) {
         b.image("i").style("t", Style{Style::Text{"i", 12, 400, 1}});
       },
       "Invalid text style"},
      {"image 10,000 x 10,000",
       [&](Builder& b) {
         b.image("i");
         // 10,000 by 10,000 is 100,000,000 pixels and is accepted; the next row adds one column,
         // 100,010,000 pixels, and is refused.
         b.doc.assets["i"].width = 10'000;
         b.doc.assets["i"].height = 10'000;
       },
       ""},
      {"image 10,001 x 10,000",
       [&](Builder& b) {
         b.image("i");
         b.doc.assets["i"].width = 10'001;
         b.doc.assets["i"].height = 10'000;
       },
       "Invalid image dimensions"},
      {"image without height",
       [&](Builder& b) {
         b.image("i");
         b.doc.assets["i"].height.reset();
       },
       "Missing image dimensions"},
      {"gif",
       [&](Builder& b) {
         b.image("i");
         b.doc.assets["i"].media_type = "image/gif";
       },
       "Unsupported asset type"},
      {"font without license",
       [&](Builder& b) {
         b.font("f");
         b.doc.assets["f"].license = "";
       },
       "Font requires source, license and embedding permission"},
      {"font not embeddable",
       [&](Builder& b) {
         b.font("f");
         // The flag may be false in a valid document, whereas the empty license in the row above
         // is an error.
         b.doc.assets["f"].embedding_allowed = false;
       },
       ""},
      {"eleven assets of 20 MiB",
       [&](Builder& b) {
         // Each asset is at the largest size allowed for one, 20 MiB. Ten of them would make
         // exactly 200 MiB, so the eleventh takes the sum over. The counts are just metadata, and
         // no such bytes are allocated.
         for (int i = 0; i < 11; ++i) {
           b.image("a" + std::to_string(i));
           b.doc.assets["a" + std::to_string(i)].byte_count = 20'971'520;
         }
       },
       "Assets exceed 200 MiB"},
      {"asset 20 MiB + 1",
       [&](Builder& b) {
         b.image("a");
         b.doc.assets["a"].byte_count = 20'971'521;
       },
       "Invalid asset metadata"},
      {"asset path with ..",
       [&](Builder& b) {
         b.image("a");
         b.doc.assets["a"].path = "../x";
       },
       "Invalid asset metadata"},
      {"opacity 1.5", [](Builder& b) { b.doc.nodes["t1"].appearance.opacity = 1.5; },
       "Invalid appearance"},
      {"radius -0", [](Builder& b) { b.doc.nodes["t1"].appearance.radius = -0.0; },
       "Invalid appearance"},
      {"nine shadows",
       [](Builder& b) {
         // Each shadow is acceptable alone; it is the number of them that is refused.
         b.doc.nodes["t1"].appearance.shadows.assign(9, Shadow{ColorValue::literal("#000000")});
       },
       "Invalid appearance"},
      {"negative spread",
       [](Builder& b) {
         b.doc.nodes["t1"].appearance.shadows = {
             Shadow{ColorValue::literal("#000000"), -20, 4, 0, -2}};
       },
       ""},
      {"negative blur",
       [](Builder& b) {
         b.doc.nodes["t1"].appearance.shadows = {
             Shadow{ColorValue::literal("#000000"), 0, 0, -1, 0}};
       },
       "Invalid shadow"},
      {"text color first",
       [](Builder& b) {
         // Both colors are malformed. The message is the one for text, which pins that the text
         // color is checked before the fill.
         auto& a = b.doc.nodes["t1"].appearance;
         a.text_color = ColorValue::literal("red");
         a.fill = Paint{Paint::Solid{ColorValue::literal("red")}};
       },
       "Invalid text appearance"},
      {"one stop",
       [](Builder& b) {
         b.doc.nodes["t1"].appearance.fill =
             Paint{Paint::LinearGradient{0, {GradientStop{0, ColorValue::literal("#000000")}}}};
       },
       "Invalid gradient"},
      {"stops going back",
       [](Builder& b) {
         // Offsets may not decrease along the list: 0.5 followed by 0.25 is refused even though
         // both lie between 0 and 1.
         b.doc.nodes["t1"].appearance.fill =
             Paint{Paint::LinearGradient{0,
                                         {GradientStop{0.5, ColorValue::literal("#000000")},
                                          GradientStop{0.25, ColorValue::literal("#000000")}}}};
       },
       "Invalid gradient stop"},
      {"spacing binding on a free node",
       [](Builder& b) {
         // The style is valid and of the right kind, but t1 has a free layout, which has no gap to
         // set. A binding that could have no effect is an error.
         b.style("sp", Style{Style::Spacing{4}});
         b.doc.nodes["t1"].scalar_styles.entries[ScalarStyleSlot::gap] = "sp";
       },
       "Spacing styles require row or stack layout"},
      {"spacing binding reaching a row breakpoint",
       [](Builder& b) {
         b.style("sp", Style{Style::Spacing{4}});
         b.doc.nodes["t1"].scalar_styles.entries[ScalarStyleSlot::gap] = "sp";
         // The base layout is still free, but the breakpoint at 768 switches to a row, which does
         // have a gap. One layout that can use the spacing is enough to make the binding valid.
         b.doc.nodes["t1"].breakpoints = {
             Breakpoint{768, std::nullopt, std::nullopt, Layout{Layout::Row{}}, std::nullopt}};
       },
       ""},
      {"radius binding to a spacing",
       [](Builder& b) {
         b.style("sp", Style{Style::Spacing{4}});
         b.doc.nodes["t1"].scalar_styles.entries[ScalarStyleSlot::radius] = "sp";
       },
       "Choose a radius style"},
      {"spacing binding to a radius",
       [](Builder& b) {
         b.style("r", Style{Style::Radius{4}});
         // Gives the node a layout that has padding. Without it, the binding could be refused for
         // the layout before the kind of the style was looked at.
         b.doc.nodes["t1"].layout = Layout{Layout::Stack{}};
         b.doc.nodes["t1"].scalar_styles.entries[ScalarStyleSlot::padding_left] = "r";
       },
       "Choose a spacing style"},
      {"binding that is not an id",
       [](Builder& b) {
         b.style("r", Style{Style::Radius{4}});
         b.doc.nodes["t1"].scalar_styles.entries[ScalarStyleSlot::radius] = "r 1";
       },
       "Invalid scalar style reference"},
  });
}

TEST(DesignValidate, ScalarStylesChangeOnlyACopy) {
  Builder b = one_screen();
  b.style("sp", Style{Style::Spacing{4}});
  // A reference into the document, not a copy, so the bindings and breakpoints set through it are
  // the document's own. That is what makes the later checks on n show that the original was left
  // alone.
  Node& n = b.doc.nodes["t1"];
  n.scalar_styles.entries[ScalarStyleSlot::gap] = "sp";
  n.breakpoints = {
      Breakpoint{768, std::nullopt, std::nullopt, Layout{Layout::Row{}}, std::nullopt}};
  auto applied = b.doc.apply_scalar_styles(n);
  ASSERT_TRUE(applied.has_value());
  // The bound spacing of 4 is written into the row of the breakpoint. The base layout is free and
  // stays so, and the node passed in keeps its gap of 0.
  EXPECT_EQ(std::get<Layout::Row>(applied->breakpoints[0].layout->value).gap, 4);
  EXPECT_TRUE(std::holds_alternative<Layout::Free>(applied->layout.value));
  EXPECT_EQ(std::get<Layout::Row>(n.breakpoints[0].layout->value).gap, 0);

  // A radius binding, through a reference, writes the appearance's radius; slots in their
  // order, the first failure ending it.
  b.style("r", Style{Style::Radius{12}});
  // Two steps are needed to reach the value, alias to r to 12, so the binding has to be resolved
  // and not just looked up.
  b.style("alias", Style{Style::Reference{"r"}});
  n.scalar_styles.entries[ScalarStyleSlot::radius] = "alias";
  applied = b.doc.apply_scalar_styles(n);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->appearance.radius, 12);
  EXPECT_EQ(n.appearance.radius, 0);
  // Both bindings are now of the wrong kind, a spacing for the radius and a radius for the
  // padding. Only the first failure is returned, and it is the one for the radius slot.
  n.scalar_styles.entries[ScalarStyleSlot::radius] = "sp";
  n.scalar_styles.entries[ScalarStyleSlot::padding_top] = "r";
  EXPECT_EQ(b.doc.apply_scalar_styles(n).error().message(), "Choose a radius style");
}

}  // namespace

namespace {

TEST(DesignBreakpoints, ExportWidths) {
  using namespace design_test;
  Node node = plain_node();
  // The width 0 does not appear in the result: it holds from the start, so there is no width at
  // which anything changes.
  node.breakpoints = {from_width(0), from_width(768)};
  EXPECT_EQ(breakpoint_widths(node, nullptr), (std::vector<std::uint32_t>{768}));
  Node parent = plain_node();
  // Of the parent's three breakpoints, the one at 600 has no layout and the one at 0 is left out
  // despite having one. Only 1024 is added to the node's own 768, so a parent counts where its
  // layout changes.
  parent.breakpoints = {from_width(0), from_width(600), from_width(1024)};
  parent.breakpoints[0].layout = Layout{Layout::Free{}};
  parent.breakpoints[2].layout = Layout{Layout::Row{}};
  node.breakpoints = {from_width(768)};
  EXPECT_EQ(breakpoint_widths(node, &parent), (std::vector<std::uint32_t>{768, 1024}));
  // The node and the parent now share a width, and the result holds it twice. The function does
  // not remove duplicates, so a caller that needs distinct widths has to do that.
  node.breakpoints = {from_width(1024)};
  EXPECT_EQ(breakpoint_widths(node, &parent), (std::vector<std::uint32_t>{1024, 1024}));
}

}  // namespace
