// The import's tokenizers against real peers on the same inputs: parse5's HTML Tokenizer and
// @csstools/css-tokenizer (tests/peers). The corpus is crafted markup around the import's
// subset and its refusals, and seeded mutations of a rich fragment and of a style value; for
// every input both sides must give the same tokens (HTML text runs joined, as parse5 cuts
// them differently) and the same parse errors in order.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "html_import/css_tokenizer.hpp"
#include "html_import/html_tokenizer.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_test/child_process.hpp"

namespace {

using nlohmann::json;
using vok_design::html_import::detail::CssToken;
using vok_design::html_import::detail::HtmlToken;

// Keeps the tokens in the order the tokenizer hands them over, errors included; ours_html sorts
// them out once the run is over.
class Collect final : public vok_design::html_import::detail::HtmlTokenSink {
 public:
  void process_token(HtmlToken t) override { tokens.push_back(std::move(t)); }
  std::vector<HtmlToken> tokens;
};

// Turns the tokens into the JSON the peer prints: an array per token with a letter first, so that
// <br> becomes ["S","br",false,[]]. Parse errors go to a list of their own, so their order among
// themselves is compared, but not their place between tokens.
json ours_html(std::string_view text) {
  Collect c;
  vok_design::html_import::detail::tokenize_html(text, c);
  json tokens = json::array();
  json errors = json::array();
  for (const HtmlToken& t : c.tokens) {
    switch (t.kind) {
      case HtmlToken::Kind::start_tag: {
        json attributes = json::array();
        for (const auto& a : t.attributes) attributes.push_back({a.name, a.value});
        tokens.push_back({"S", t.data, t.self_closing, attributes});
        break;
      }
      case HtmlToken::Kind::end_tag:
        tokens.push_back({"E", t.data});
        break;
      case HtmlToken::Kind::comment:
        tokens.push_back({"C", t.data});
        break;
      case HtmlToken::Kind::text:
        // Joins text to the text token before it: "a" then "b" becomes ["T","ab"]. A parse error
        // in between does not split the run, as it goes to the other list, while a nul token does.
        if (!tokens.empty() && tokens.back()[0] == "T")
          tokens.back()[1] = tokens.back()[1].get<std::string>() + t.data;
        else
          tokens.push_back({"T", t.data});
        break;
      case HtmlToken::Kind::doctype:
        // json::array states that a one-element array is meant; a single value in braces can also
        // be taken for the value itself.
        tokens.push_back(json::array({"D"}));
        break;
      case HtmlToken::Kind::nul:
        tokens.push_back(json::array({"N"}));
        break;
      case HtmlToken::Kind::parse_error:
        errors.push_back(t.data);
        break;
      case HtmlToken::Kind::end_of_input:
        tokens.push_back(json::array({"$"}));
        break;
    }
  }
  return {{"tokens", tokens}, {"errors", errors}};
}

// Gives each token as [kind name, text, number]. Fields that a kind does not use stay "" and 0, so
// the peer must fill them the same way.
json ours_css(std::string_view text) {
  // Indexed by the numeric value of CssToken::Kind, so the names must stand in the order of that
  // enum; a kind added or moved there needs the same change here.
  static const char* const kNames[] = {"ident",      "function",  "at-keyword", "hash",  "string",
                                       "bad-string", "url",       "bad-url",    "delim", "number",
                                       "percentage", "dimension", "whitespace", "cdo",   "cdc",
                                       "colon",      "semicolon", "comma",      "[",     "]",
                                       "(",          ")",         "{",          "}",     "end"};
  json out = json::array();
  for (const CssToken& t : vok_design::html_import::detail::tokenize_css(text)) {
    using K = CssToken::Kind;
    std::string s;
    double number = 0;
    switch (t.kind) {
      case K::hash:
        // The flag is put into the text so that two hashes with the same characters but of
        // different type do not compare as equal.
        s = (t.id ? "id:" : "unrestricted:") + t.text;
        break;
      case K::ident:
      case K::function:
      case K::at_keyword:
      case K::string:
      case K::url:
      case K::delim:
        s = t.text;
        break;
      case K::dimension:
        s = t.text;
        // A dimension has both a text and a number, so it goes on to take the number as well.
        [[fallthrough]];
      case K::number:
      case K::percentage:
        number = t.number;
        break;
      // Whitespace, punctuation, bad-string, bad-url and the end are compared by kind alone.
      default:
        break;
    }
    // JSON has no infinities: the peer's side writes them as null.
    out.push_back({kNames[static_cast<int>(t.kind)], s,
                   std::isfinite(number) ? json(number) : json(nullptr)});
  }
  return out;
}

// What the import hands its tokenizer: valid UTF-8 without the refused controls.
bool tokenizable(std::string_view s) {
  // The encoding is checked first, so the loop below decodes only valid sequences.
  if (s.empty() || !vok_core::text::valid_utf8(s)) return false;
  // next_scalar moves i past the scalar it returns, which is why the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = vok_core::text::next_scalar(s, i);
    // Refuses the controls below 0x20 other than tab, line feed and carriage return, and the range
    // 0x7F to 0x9F; U+00A0 is the first to pass above it. Only raw characters are judged: "&#0;"
    // is plain ASCII here and stays in the corpus.
    if (!(c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7F) || c > 0x9F)) return false;
  }
  return true;
}

// Each round starts again from base and makes one to four edits, each replacing, inserting or
// erasing at a random place, so damage does not pile up from round to round.
std::vector<std::string> mutations(const std::string& base, std::string_view alphabet,
                                   std::uint64_t seed, int rounds) {
  // The standard fixes the output of mt19937_64 for a seed, and the plain remainders below use no
  // library distribution, so the same arguments give the same corpus everywhere and a failure can
  // be repeated.
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  for (int round = 0; round < rounds; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing can empty the text, and the remainder by its size would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          // Picks one byte, not one character: a two-byte letter in the alphabet can be split,
          // which leaves invalid UTF-8 for the caller to filter out.
          text[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          text.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          // Takes one to eight bytes, cut off at the end of the text: at 10 in a text of 12, a
          // count of 8 removes two.
          text.erase(at, 1 + rng() % 8);
      }
    }
    out.push_back(std::move(text));
  }
  return out;
}

// Both corpora go to one node process through a JSON file. It answers with one line per input,
// HTML first and then CSS, and each line is compared with our own tokens for the input at the same
// position.
TEST(DesignTokenizerPeersE2e, SameTokensAsParse5AndCsstools) {
  const auto peers = vok_test::find_upwards("tests/peers/node_modules");
  ASSERT_TRUE(peers) << "tests/peers/node_modules is missing: run scripts/setup";
  const auto script = vok_test::find_upwards("src/design/tests/e2e/tokenizer_peers.mjs");
  ASSERT_TRUE(script);

  std::vector<std::string> html = {
      "<p>Hello</p>",
      "Hello",
      "<p>  a \n\t b  </p>",
      "<div>a<span>b</span> c</div>",
      "<DIV Style='display:flex'>x</Div>",
      "<div/>",
      "<br>",
      "<img src=x>",
      "<div id=a id=b>",
      "</div x=1>",
      "</div/>",
      "<div",
      "<div a",
      "<div a=",
      "<div a='x",
      "<!DOCTYPE html><p>x</p>",
      "<!doctype>",
      "<!-- note --><p>x</p>",
      "<!---->",
      "<!-->",
      "<!--->",
      "<!-- a <!-- b -->",
      "<!-- a",
      "<!-- a --!>",
      "<!-- a --!",
      "<!-- a ---->",
      "<![CDATA[x]]>",
      "<?xml version='1.0'?>",
      "a < b",
      "</>",
      "</ x>",
      "<a b=\"1\"c>",
      "<a b=>",
      "<a b=x`>",
      "<a b=x\"y>",
      "<a \"b=1>",
      "<a =b>",
      "<a b='1'/c>",
      "a &amp; b &lt;&gt &notit; &#65;&#x42;&#X43",
      "&#0;",
      "&#x80;",
      "&#x9F;",
      "&#xD800;",
      "&#x110000;",
      "&#99999999999;",
      "&#xFDD0;",
      "&#13;",
      "&#;",
      "&#x;",
      "&zzz;",
      "&ampx",
      "<a title='&notit'>",
      "<a title='&amp=x'>",
      "<a title='&amp;=x'>",
      "<a title=&lt>",
      "&AElig &AEligx &aeligx; &NotNestedLessLess; &Not",
      "a\r\nb\rc",
      "\xef\xbb\xbfx",
      "\xef\xb7\x90 \xef\xbf\xbe",
      "<p style=\"width:1px&#59;height:2px\">x</p>",
      "<span>\xc2\xa0</span>",
      "<scr<ipt>",
      "<p\n\tclass\n=\n'a'\n>",
      "<P><SPAN>X</SPAN></P>",
      "<p>a</p> <p>b</p>",
      "text<",
      "text</",
      "text<!",
      "text<!-",
      "<a/",
      "<a b/",
  };
  const auto html_mutated = mutations(
      R"(<!-- a --><div style="display:flex; gap: 4px; padding: 1px 2px;background-color:#112233">)"
      R"(<span>A &amp; B &lt &#x41;</span><p style='color:#445566;width:10px'>x <span>y</span> z)"
      R"(</p></div><section><article>&nbsp;b</article></section>)",
      "<>/=\"' ?!-[]&;#:divspanpxstyle0123456789.eExX\t\n\r\xc3\xa9*(){}%@`", 71115, 1500);
  html.insert(html.end(), html_mutated.begin(), html_mutated.end());
  // Must run before the file is written: answers are matched to inputs by position, so both sides
  // need the same filtered list.
  std::erase_if(html, [](const std::string& s) { return !tokenizable(s); });

  std::vector<std::string> css = {
      "width: 100px",
      "WIDTH: 100PX",
      "width: 0.0",
      "width: -0",
      "width: 100%",
      "width: 2em",
      "width: 1e3px",
      "width: 1e+3px",
      "width: 1E-2px",
      "width: .5px",
      "width: +.5px",
      "width: 1.px",
      "padding: 1px 2px 3px 4px",
      "color: #ABCDEF",
      "color: #12345678",
      "color: #-a",
      "color: #1",
      "color: #\\41 b",
      "color: rgb(0,0,0)",
      "background-color: url( a.png )",
      "a: url(\"b\")",
      "a: url(a b)",
      "a: url(a\"b)",
      "a: url(a\\)b)",
      "'a\\'b' \"x\ny",
      "\\77 idth: 1px",
      "@media <!-- --> -->",
      "--x -y- !important",
      "/* unterminated",
      "width:/* fixed */ 10px",
      "a:b;;c:d",
      "-\\",
      "\\",
      "#",
      "u\\rl(x)",
      "1e999px",
      "12345678901234567890px",
      "0.1px",
      "a: 'x",
      "a: \"\\\n\"",
      "a\\\nb",
      "\xc3\xa9l\xc3\xa8ve: 1px",
      "{[("
      ")]}",
  };
  const auto css_mutated = mutations(
      "display: flex; gap: 4px; padding: 1px 2.5PX; background-color: #11223344; "
      "width: /* c */ 10px; color:#aBcDeF",
      ":;#/*-+.0123456789eEpxurl()'\"\\ \t\n!%@,{}[]<>", 71116, 1500);
  css.insert(css.end(), css_mutated.begin(), css_mutated.end());
  // CSS needs only valid UTF-8, without the check for controls. Invalid bytes have to go in any
  // case, as dump() throws on them.
  std::erase_if(css, [](const std::string& s) { return !vok_core::text::valid_utf8(s); });

  const auto file = std::filesystem::temp_directory_path() /
                    ("vok-design-tokenizers-" + std::to_string(::getpid()) + ".json");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // child reads it.
  std::ofstream(file) << json{{"html", html}, {"css", css}}.dump();
  ::setenv("VOK_PEERS", peers->c_str(), 1);
  // VOK_PEERS is set before this line because a change made to the environment here would not
  // reach a process already running.
  vok_test::ChildProcess node("/usr/bin/node", {script->string(), file.string()});
  std::vector<std::string> lines;
  // Reads up to "done" or an empty line, which is what line() gives when there is nothing more. A
  // peer that stops early thus ends the loop, and the count below catches it.
  for (std::string line = node.line(); !line.empty() && line != "done"; line = node.line())
    lines.push_back(line);
  EXPECT_EQ(node.finish(), 0);
  std::filesystem::remove(file);
  // An assertion, not an expectation: the loops below index lines by input position and would run
  // past its end if answers were missing.
  ASSERT_EQ(lines.size(), html.size() + css.size());

  // Shared by both loops. Only the first 20 differences are printed in full; later ones are still
  // counted for the final check.
  std::size_t differ = 0;
  for (std::size_t i = 0; i < html.size(); ++i) {
    json peer = json::parse(lines[i]);
    json ours = ours_html(html[i]);
    // A DOCTYPE is refused whole, so its inner states are not tokenized; its errors differ.
    const bool doctype =
        std::ranges::any_of(peer["tokens"], [](const json& t) { return t[0] == "D"; });
    if (doctype) {
      peer.erase("errors");
      ours.erase("errors");
    } else {
      // parse5 leaves out the unknown-named-character-reference error inside attribute
      // values (the standard's ambiguous ampersand state reports it there too): that error is
      // compared by count, at least the peer's, and the others in order.
      const auto unknown = [](json& side) {
        // Takes the unknown-reference errors out of one side and returns how many there were; the
        // rest keep their order. The errors [a, unknown, b] become [a, b] with a count of 1.
        std::size_t n = 0;
        json kept = json::array();
        for (const json& e : side["errors"]) {
          if (e == "unknown-named-character-reference")
            ++n;
          else
            kept.push_back(e);
        }
        side["errors"] = kept;
        return n;
      };
      const std::size_t peer_unknown = unknown(peer);
      const std::size_t ours_unknown = unknown(ours);
      // Ours may report more than the peer, but fewer would mean that an error outside attribute
      // values was missed.
      EXPECT_GE(ours_unknown, peer_unknown) << json(html[i]).dump();
    }
    if (peer.dump() != ours.dump() && ++differ <= 20)
      ADD_FAILURE() << "HTML " << json(html[i]).dump() << "\n peer: " << peer.dump()
                    << "\n ours: " << ours.dump();
  }
  for (std::size_t i = 0; i < css.size(); ++i) {
    // The CSS answers follow the HTML ones, hence the offset.
    const json peer = json::parse(lines[html.size() + i]);
    const json ours = ours_css(css[i]);
    // Compared as JSON values, not as text: the peer may write 100 where ours holds the double
    // 100.0. These are equal as numbers, but would differ when dumped.
    if (peer != ours && ++differ <= 20)
      ADD_FAILURE() << "CSS " << json(css[i]).dump() << "\n peer: " << peer.dump()
                    << "\n ours: " << ours.dump();
  }
  EXPECT_EQ(differ, 0u) << "of " << html.size() << " HTML and " << css.size() << " CSS inputs";
}

}  // namespace
