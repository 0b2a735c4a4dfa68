// Stored designs come from anywhere: a seeded mutation loop over a valid design's bytes, and
// crafted hostile texts, read strictly, checked and resolved. Every input ends with a value
// or a message, never a crash or a hang; the sanitize build runs the same loop.
#include <random>

#include <gtest/gtest.h>

#include "design_fixture.hpp"
#include "vok_design/components/resolve.hpp"
#include "vok_design/html_import/html_import.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_design/svg_import/svg_import.hpp"

namespace {

using namespace design_test;

// A design with components, overrides, styles, assets, links and a detachment.
Document rich() {
  // The builder starts with the screen s1 and its text t1, which later lines hang on. The
  // component inner is made before outer, whose root holds an instance of it, so resolving i1 has
  // to go two components deep.
  Builder b = one_screen();
  b.image("img").font("font");
  b.style("brand", Style{Style::Color{"#112233", std::nullopt}});
  b.style("alias", Style{Style::Reference{"brand"}});
  b.style("sp", Style{Style::Spacing{8}});
  b.root("ir");
  b.child("ir", "it", text_kind("Inner"));
  b.component("inner", "ir");
  b.root("or");
  b.doc.nodes["or"].layout.value = Layout::Row{4, {1, 2, 3, 4}, Alignment::center, true};
  b.doc.nodes["or"].scalar_styles.entries[ScalarStyleSlot::gap] = "sp";
  b.child("or", "in", instance_kind("inner"));
  b.child("or", "ot", text_kind("Outer"));
  b.child("or", "op", path_kind("M0 0 C1 2 3 4 5 6 S7 8 9 10 Z"));
  b.component("outer", "or");
  // The override has an empty instance path, so it addresses ot directly in outer and gives it the
  // text "X".
  b.child("s1", "i1",
          instance_kind("outer",
                        {InstanceOverride{{}, "ot", OverrideValue{OverrideValue::Text{"X"}}}}));
  b.child("s1", "pic", NodeKind{NodeKind::Image{"img"}});
  // The fill names alias, which refers to brand, which holds #112233, so resolving it takes two
  // steps.
  b.doc.nodes["t1"].appearance.fill = Paint{Paint::Solid{ColorValue::style("alias")}};
  b.root("copy");
  b.child("copy", "copy-t", text_kind("Detached"));
  b.doc.detachments = {Detachment{"i1", {}, "in", "copy"}};
  b.doc.interaction_links = {{"pic", "s1"}};
  return b.doc;
}

// Reads, checks and resolves; only the absence of a crash matters here.
void exercise(std::string_view bytes) {
  // Each step needs the one before: only text that reads strictly becomes a document, and only a
  // valid document is resolved and asked for its locks. Most mutated texts end at one of the first
  // two returns.
  auto doc = vok_design::model::read_strict<Document>(bytes);
  if (!doc) return;
  if (!doc->validate()) return;
  (void)vok_design::components::resolve_all_screens(*doc);  // a refusal is a fine outcome
  for (const auto& [id, node] : doc->nodes) (void)doc->ensure_unlocked(id, true);
}

// Guards the mutation loop: exercise ignores every outcome, so a base that was itself refused
// would leave validation and resolving unreached without any test failing.
TEST(DesignHostile, RichDesignIsValid) {
  const Document d = rich();
  auto v = d.validate();
  ASSERT_TRUE(v.has_value()) << v.error().message();
  auto r = vok_design::components::resolve_all_screens(d);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

TEST(DesignHostile, SeededMutations) {
  const std::string base = text_of(rich());
  // The fixed seed gives the same texts on each run, so a crash can be repeated.
  std::mt19937_64 rng(20261229);
  // Besides JSON punctuation and the letters of its literals, the alphabet holds a control byte,
  // the two bytes of one letter that can be picked apart, and 0xff, which never occurs in UTF-8.
  const std::string alphabet = "{}[]\",:0123456789-+.eE \\u\ttrufalsenl#abcxyz\x01\xc3\xa9\xff";
  for (int round = 0; round < 3'000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(rng() % 8);
    // An erase can leave the text empty, and a place in it could then not be drawn.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0:
          text[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          text.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 2:
          text.erase(at, 1 + rng() % 16);
          break;
        default: {  // duplicate a slice elsewhere: repeated keys, nested copies
          const std::size_t len = 1 + rng() % 64;
          // substr returns a copy, cut off at the end of the text, so the insert does not read
          // from the string it is changing.
          text.insert(rng() % text.size(), text.substr(at, len));
        }
      }
    }
    exercise(text);
  }
}

// Imported markup is hostile too: mutations of an SVG inside the subset end with a fragment
// whose command applies, or one message.
TEST(DesignHostile, SvgMutations) {
  // The base uses a declaration, a root with a viewBox, three kinds of shape, a self-closing and a
  // closed element and two forms of fill, so that a small edit can land in any of these parts.
  const std::string base =
      R"(<?xml version="1.0" encoding="UTF-8"?><svg xmlns="http://www.w3.org/2000/svg" )"
      R"(width="100" height="50" viewBox="0 0 100 50"><rect x="1" y="2" width="3" height="4" )"
      R"(fill="#112233"/><circle cx="5" cy="6" r="2"/><path d="M0 0 C1 2 3 4 5 6 Z" )"
      R"(fill="none"></path></svg>)";
  // The design is const, so applying a command leaves it as it was and each round meets the same
  // document.
  const Builder design = one_screen();
  std::mt19937_64 rng(71119);
  const std::string alphabet = "<>/=\"' ?!-[]&;#xmlsvgrectpathd0123456789.eE\t\n\xc3\xa9";
  int accepted = 0;
  for (int round = 0; round < 3'000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          text.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          text.erase(at, 1 + rng() % 8);
      }
    }
    auto fragment = vok_design::svg_import::parse_svg(text);
    if (!fragment) continue;
    ++accepted;
    auto command = std::move(*fragment).command_for_document(design.doc, "import", "s1", 1, "svg");
    // A command may be refused for this design, but one that is given must apply.
    if (command) {
      EXPECT_TRUE(apply(design.doc, *command).has_value());
    }
  }
  // Without one accepted mutation the loop would have tested refusals alone.
  EXPECT_GT(accepted, 0);
}

// The same for HTML: mutations of a fragment inside the subset, with styles, references,
// comments and spans, end with a fragment whose command applies, or one message.
TEST(DesignHostile, HtmlMutations) {
  const std::string base =
      R"(<!-- a --><div style="display:flex; gap: 4px; padding: 1px 2px;background-color:#112233">)"
      R"(<span>A &amp; B</span><p style='color:#445566;width:10px'>x <span>y</span> z</p>)"
      R"(</div><section><article>&#x41;&nbsp;b</article></section>)";
  const Builder design = one_screen();
  std::mt19937_64 rng(71115);
  const std::string alphabet = "<>/=\"' ?!-[]&;#:divspanpxstyle0123456789.eE\t\n\xc3\xa9\\*(){}%@";
  int accepted = 0;
  for (int round = 0; round < 3'000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          text.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          text.erase(at, 1 + rng() % 8);
      }
    }
    auto fragment = vok_design::html_import::parse_html(text);
    if (!fragment) continue;
    ++accepted;
    // A fragment comes with at least one warning, even when the markup is accepted. The check
    // stands before the move that consumes the fragment.
    EXPECT_FALSE(fragment->warnings.empty());
    auto command = std::move(*fragment).command_for_document(design.doc, "import", "s1", 1, "html");
    if (command) {
      EXPECT_TRUE(apply(design.doc, *command).has_value());
    }
  }
  EXPECT_GT(accepted, 0);
}

// Crafted markup: long runs of what the tokenizers loop over end in linear time.
TEST(DesignHostile, CraftedHtml) {
  // An empty expected text means that the markup is accepted. A "<" that opens no tag is text but
  // still uses up tokens, while a run of "&" is plain text within the limits. An unclosed CSS
  // comment runs to the end of the value and leaves no declaration to refuse.
  const std::pair<std::string, std::string_view> crafted[] = {
      {std::string(1'048'576, '<'), "HTML token count exceeds limits"},
      {std::string(1'048'576, '&'), ""},
      {"<p>" + std::string(1'000'000, 'a') + "</p>", ""},
      {"&" + std::string(1'000'000, 'a') + ";", "Unsupported or invalid HTML content"},
      {"<!--" + std::string(1'000'000, '-'), "Unsupported or invalid HTML content"},
      {"<div " + std::string(1'000'000, 'a') + ">", "Unsupported HTML attribute"},
      {"<div a=\"" + std::string(1'000'000, 'a'), "Unsupported or invalid HTML content"},
      {"<div style=\"" + std::string(4096, '(') + "\">x</div>", "Unsupported CSS declaration"},
      {"<div style=\"/*" + std::string(4090, '*') + "\">x</div>", ""},
      {"<div style=\"a:" + std::string(4090, '\\') + "\">x</div>", "Unsupported CSS property: a"},
  };
  for (const auto& [text, expected] : crafted) {
    auto f = vok_design::html_import::parse_html(text);
    // Prints only the first 20 characters, as the inputs run to a megabyte.
    EXPECT_EQ(f ? std::string() : f.error().message(), expected) << text.substr(0, 20);
  }
}

TEST(DesignHostile, CraftedTexts) {
  // Depth, long numbers, escapes and white space, each pushed far. The fourth is 1 with 100,000
  // zeros times 10^-99999, which is just 10, though neither part fits a double. The million
  // backslashes pair up, so the closing quote does end the string.
  const std::string crafted[] = {
      std::string(1'000'000, '['),
      std::string(1'000'000, '{'),
      "[" + std::string(1'000'000, '9') + "]",
      "[1" + std::string(100'000, '0') + "e-99999]",
      "\"" + std::string(1'000'000, '\\') + "\"",
      "{\"nodes\":{" + std::string(200'000, ' ') + "}}",
  };
  for (const auto& text : crafted) exercise(text);
  // The refusal comes at the 128th bracket of a million: depth is cut off by a limit long before
  // the stack could run out.
  auto deep = vok_design::model::unique_json(std::string(1'000'000, '['));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "Invalid JSON: recursion limit exceeded at line 1 column 128");
}

}  // namespace
