// The text toolkit: UTF-8 validity and repair by maximal subparts, Unicode white space and
// the ASCII helpers, the clip of display texts, text in a named charset.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/charset.hpp"
#include "vok_core/text/clip.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/upper_first.hpp"
#include "vok_core/text/utf8.hpp"

namespace {

using namespace vok_core::text;

#define R "\xEF\xBF\xBD"  // U+FFFD

struct Repair {
  std::string bytes;
  std::string text;
};

TEST(Utf8, RepairsEachIllFormedSequenceWithOneReplacementCharacter) {
  const std::vector<Repair> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"a\xE2\x82z", "a" R "z"},  // a truncated three-byte sequence: one U+FFFD
      {"\xE2\x82", R},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      // The Unicode standard's examples (chapter 3, "U+FFFD Substitution of Maximal
      // Subparts"): non-shortest forms,
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", R R R R R R R R "A"},
      // encoded surrogates,
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", R R R R R R R R "A"},
      // other ill-formed sequences (above U+10FFFF, FF, lone continuation bytes),
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", R R R R R "A" R R "B"},
      // and truncated sequences.
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R R R R "A"},
      {"\xF4\x90\x80\x80", R R R R},  // U+110000
      {"\xF8\x88\x80\x80\x80", R R R R R},
      {"\xC1\xBF", R R},
      {"\x80", R},
      {"x\xF0\x9F\x98", "x" R},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98", "\xF0\x9F\x98\x80" R},
      // The edges of the well-formed ranges pass unchanged.
      {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
       "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"0123456789abcdef\xFF", "0123456789abcdef" R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(valid_utf8(c.bytes), c.bytes == c.text) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(valid_utf8(lossy_utf8(c.bytes)));
  }
}

TEST(Utf8, DecodingStepsOverMaximalSubparts) {
  // Each decoded value and its length, through a whole text.
  const std::string text = "a\xE2\x82z\xC3\xA9\xF0\x9F\x98\x80\xED\xA0\x80";
  std::vector<std::pair<char32_t, std::size_t>> steps;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = next_scalar(text, i);
    steps.emplace_back(c, i - at);
  }
  const std::vector<std::pair<char32_t, std::size_t>> expected = {
      {U'a', 1},          {U'\uFFFD', 2}, {U'z', 1},      {U'\u00E9', 2},
      {U'\U0001F600', 4}, {U'\uFFFD', 1}, {U'\uFFFD', 1}, {U'\uFFFD', 1}};
  EXPECT_EQ(steps, expected);
  EXPECT_FALSE(decode_at("\xED\xA0\x80", 0).valid);
  EXPECT_TRUE(decode_at("\xED\x9F\xBF", 0).valid);
}

TEST(Utf8, EncodesScalarValuesAndCutsAtBoundaries) {
  std::string out;
  for (char32_t c : {U'\u0041', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'})
    append_utf8(out, c);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  EXPECT_EQ(prefix_at_boundary("ab\xE2\x82\xAC", 4), "ab");
  EXPECT_EQ(prefix_at_boundary("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(first_chars("a\xC3\xA9\xE2\x82\xAC"
                        "b",
                        3),
            "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(first_chars("a\xE2\x82z", 2), "a\xE2\x82");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST(Utf8, CountsScalarsAndReadsTheCharacterBefore) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
  const std::string_view s = "a\xC3\xA9\xF0\x9F\x98\x80 ";
  const struct {
    std::size_t pos;
    char32_t before;
  } cases[] = {
      {1, U'a'},         {3, U'\u00E9'},    {7, U'\U0001F600'},
      {8, U' '},         {2, kReplacement},  // inside a sequence
      {6, kReplacement},
  };
  for (const auto& c : cases) EXPECT_EQ(char_before(s, c.pos), c.before) << c.pos;
  EXPECT_EQ(char_before("\x80\x80\x80\x80", 4), kReplacement);  // no start within reach
}

TEST(Charset, DecodesByTheNamedCharsetAndRefusesNamesItDoesNotKnow) {
  struct Case {
    const char* label;
    std::string bytes;
    std::optional<std::string> text;
  } cases[] = {
      {"windows-1252", "caf\xE9 \x93x\x94", "caf\u00E9 \u201Cx\u201D"},
      {"Windows-1252", "\x80", "\u20AC"},  // letter case aside
      {"iso-8859-1", "caf\xE9 \x93", "caf\u00E9 \u0093"},
      {"latin1", "\xFF", "\u00FF"},
      {"iso-8859-15", "\xA4", "\u20AC"},
      {"koi8-r", "\xF0\xD2\xC9", "\u041F\u0440\u0438"},
      {"shift_jis", "\x93\xFA\x96\x7B", "\u65E5\u672C"},
      {"gbk", "\xC4\xE3\xBA\xC3", "\u4F60\u597D"},
      {"us-ascii",
       "a\xE9"
       "b",
       "a" R "b"},                        // a byte the charset lacks: one U+FFFD
      {"shift_jis", "a\x81", "a" R},      // cut short at the end
      {"utf-8", "ok\xC0\xAF", "ok" R R},  // UTF-8 by the one lossy conversion
      {"UTF8", "\xE2\x82\xAC", "\u20AC"},
      {"x-no-such-charset", "abc", std::nullopt},
      {"", "abc", std::nullopt},  // never ICU's default converter
  };
  for (const auto& c : cases) EXPECT_EQ(decode_charset(c.bytes, c.label), c.text) << c.label;
  EXPECT_EQ(decode_charset("abc", std::string_view("utf-8\0x", 7)), std::nullopt);  // no cut name
  // A text longer than one piece of the conversion comes out whole.
  const std::string long_text(10000, '\xE9');
  std::string expected;
  for (int i = 0; i < 10000; ++i) expected += "\u00E9";
  EXPECT_TRUE(decode_charset(long_text, "windows-1252") == expected);
  const std::string pairs = [] {
    std::string s("\x00\x41", 2);  // "A" first, so that some pair is split between pieces
    for (int i = 0; i < 3000; ++i) s.append("\xD8\x3D\xDE\x00", 4);  // U+1F600 in UTF-16BE
    return s;
  }();
  std::string faces = "A";
  for (int i = 0; i < 3000; ++i) faces += "\U0001F600";
  EXPECT_TRUE(decode_charset(pairs, "utf-16be") == faces);
}

TEST(Unicode, WhiteSpaceIsExactlyTheWhiteSpaceProperty) {
  std::vector<char32_t> table;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    EXPECT_EQ(is_white_space(c),
              static_cast<bool>(u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)))
        << std::hex << static_cast<unsigned>(c);
    if (is_white_space(c)) table.push_back(c);
  }
  EXPECT_EQ(table.size(), 25u);
  EXPECT_FALSE(is_white_space(0x200B));  // zero-width space
  EXPECT_FALSE(is_white_space(0x180E));  // Mongolian vowel separator, no longer white space
}

TEST(Unicode, TrimsAndSplitsAtWhiteSpace) {
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nel = "\xC2\x85";
  EXPECT_EQ(trim_white_space(nbsp + " \t a b" + ideo + nel + "\n"), "a b");
  EXPECT_EQ(trim_start_white_space(ideo + "x "), "x ");
  EXPECT_EQ(trim_end_white_space(" x" + ideo), " x");
  EXPECT_EQ(trim_white_space(ideo + nbsp), "");
  // A trailing ill-formed sequence or a character that merely ends in the same bytes as a
  // white-space character is kept.
  EXPECT_EQ(trim_end_white_space("x\x80\x80"), "x\x80\x80");
  EXPECT_EQ(trim_end_white_space("x\xC3\xA0"), "x\xC3\xA0");
  EXPECT_EQ(split_white_space(" a\tbc" + ideo + "d "),
            (std::vector<std::string_view>{"a", "bc", "d"}));
  EXPECT_EQ(white_space_at("a" + nbsp, 1), 2u);
  EXPECT_EQ(white_space_at("a" + nbsp, 2), 0u);
  EXPECT_EQ(white_space_at("a ", 0), 0u);
  EXPECT_EQ(white_space_at("a ", 2), 0u);
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89 \xE1\xBA\x9E"), "\xC3\xA9t\xC3\xA9 \xC3\x9F");
}

TEST(Unicode, AlphanumericIsLettersAndNumbersOfEveryScript) {
  // ASCII: exactly the Latin letters and the decimal digits.
  for (char32_t c = 0; c < 0x80; ++c) {
    const bool expected =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    EXPECT_EQ(is_alphanumeric(c), expected) << static_cast<std::uint32_t>(c);
  }
  // Beyond: letters, letter numbers and other numbers of any script; not punctuation.
  for (char32_t c : {U'\u00e9', U'\u03a9', U'\u4e2d', U'\u0663', U'\u2167', U'\u00bd'}) {
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'\u00a0', U'\u2014', U'\u00bf', U'\u3002'}) {
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<std::uint32_t>(c);
  }
  EXPECT_EQ(split_alphanumeric("caf\u00e9, na\u00efve-42!x"),
            (std::vector<std::string_view>{"caf\u00e9", "na\u00efve", "42", "x"}));
}

TEST(Unicode, UpperFirstMapsTheFirstCharacterAlone) {
  EXPECT_EQ(upper_first(""), "");
  EXPECT_EQ(upper_first("python 3"), "Python 3");
  EXPECT_EQ(upper_first("\u00e9t\u00e9"), "\u00c9t\u00e9");
  EXPECT_EQ(upper_first("\u00dfa"), "SSa");  // one character may become two
  EXPECT_EQ(upper_first("1abc"), "1abc");
}

// Each rule of white space, a mark outside and inside the limit, a mark of several
// characters, characters and not bytes, and a limit of none.
TEST(Clip, CutsAfterTheLimitByItsRule) {
  using Space = Clip::Space;
  const Clip keep{};
  const Clip dots{.limit = 3, .mark = "..."};
  const Clip trim{.space = Space::trim};
  const Clip flat{.space = Space::flatten, .mark_counts = true};
  const Clip shown{.space = Space::show_line_feeds};
  const Clip note{.mark = " (cut)", .mark_counts = true};
  const struct {
    const Clip& rule;
    std::string text;
    std::size_t limit;
    std::string clipped;
  } cases[] = {
      {keep, "abc", 3, "abc"},
      {keep, "abcd", 3, "abc\u2026"},
      {keep, " a ", 3, " a "},
      {keep, "\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},
      {keep, "", 0, ""},
      {keep, "a", 0, "\u2026"},
      {keep,
       "a\xFF"
       "bc",
       3,
       "a\xFF"
       "b\u2026"},  // an ill-formed byte is one character
      {dots, "abcd", dots.limit, "abc..."},
      {trim, "  ab  ", 2, "ab"},
      {trim, "  abc  ", 2, "ab\u2026"},
      {trim, " \t\n", 0, ""},
      {flat, " a \n\t b ", 3, "a b"},
      {flat, "abcdef", 4, "abc\u2026"},
      {flat, "abcdef", 0, "\u2026"},
      {flat, "a\u3000b", 9, "a b"},
      {shown, "a\nb", 3, "a\u23CEb"},
      {shown, "a\nbc", 3, "a\u23CEb\u2026"},
      {shown,
       "a\xFF"
       "b",
       3, "a" R "b"},
      {note, "abcdefghij", 8, "ab (cut)"},
      {note, "abcdefghij", 3, " (cut)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rule(c.text, c.limit), c.clipped) << c.text;
  EXPECT_EQ(dots("abcd"), "abc...");
}

TEST(Ascii, ChangesCaseOfAsciiLettersOnly) {
  EXPECT_EQ(ascii_lower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  EXPECT_EQ(ascii_upper("nul.tar \xC3\xA9@[`{"), "NUL.TAR \xC3\xA9@[`{");
  EXPECT_TRUE(equals_ignore_ascii_case("Retry-After", "retry-after"));
  EXPECT_FALSE(equals_ignore_ascii_case("warn", "warm"));
  EXPECT_FALSE(equals_ignore_ascii_case("@", "`"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(equals_ignore_ascii_case("info", "inf"));
}

TEST(Ascii, TrimsByteSets) {
  EXPECT_EQ(trim_ascii(" \t\n\v\f\rx y\r\n"), "x y");
  EXPECT_EQ(trim_ascii(" \t "), "");
  EXPECT_EQ(trim_ascii("\xC2\xA0x"), "\xC2\xA0x");  // only ASCII white space
  EXPECT_EQ(trim_ascii(" \"utf-8\" ", " \""), "utf-8");
  EXPECT_EQ(trim_ascii_start("\t warn\n", " \t"), "warn\n");
  EXPECT_EQ(trim_ascii_end("\t warn\n ", " \n"), "\t warn");
  EXPECT_TRUE(is_ascii_white_space('\v'));
  EXPECT_FALSE(is_ascii_white_space('\0'));
}

}  // namespace
