// Surface references, selections, focus and present directives: JSON forms and the
// sentences that describe them.
#include "vok_core/surface.hpp"
#include "vok_core/json/to_value.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vok_core::surface {
namespace {

// A failed parse is recorded as a test failure but does not stop the test: the caller goes on with
// a default Value, and the printed text tells which input was bad.
Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Takes any record that json::to_text can write. A failed write gives an empty string, which is no
// JSON text and so also fails the comparison that follows.
std::string text_of(const auto& record) {
  auto t = json::to_text(record);
  EXPECT_TRUE(t.has_value());
  return t ? *t : std::string();
}

// Fills the marks directly instead of going through the Selection reader, so a member called
// "text" or "line" would land among the marks here rather than in the field of that name.
Selection with_marks(std::string_view marks_json) {
  Selection s;
  // The parsed value needs a name: items() refers to the object it is called on, and a temporary
  // could be gone before the loop reads it.
  const Value marks = parsed(marks_json);
  for (const auto& [k, v] : marks.items()) s.marks.emplace(k, v);
  return s;
}

// ---- Focus::digest and Focus::is_empty ----

struct DigestCase {
  const char* name;
  Focus focus;
  // No value means that no sentence is expected. The test also takes its expected is_empty() from
  // this, so a case states both results at once.
  std::optional<std::string> digest;
};

// Counts copies, not characters: repeat("é€😀", 40) holds 120 characters in 360 bytes. An n of zero
// or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// push_back stores a copy of the focus, so a block may go on changing f and push it again as the
// next case without touching the earlier one.
std::vector<DigestCase> digest_cases() {
  std::vector<DigestCase> cases;
  cases.push_back({"nothing", Focus{}, std::nullopt});
  {
    Focus f;
    // A selection that is present but holds nothing counts the same as no selection.
    f.selection = Selection{};
    cases.push_back({"empty selection", f, std::nullopt});
    f.selection = with_marks(R"({"flag":null,"other":null})");
    cases.push_back({"only null marks", f, std::nullopt});
    // The null marks are still in f here. They must add no "selection:" part to the sentence that
    // the surface now brings.
    f.surface = SurfaceRef{"board", "", {}, {}, {}};
    cases.push_back(
        {"surface with null marks", f, "The user is currently viewing a board surface."});
  }
  {
    Focus f;
    // The initializer order is text, line, marks. With no surface, the selection follows "viewing"
    // directly, without the semicolon that otherwise parts the two.
    f.selection = Selection{{}, 12, {}};
    cases.push_back({"only line", f, "The user is currently viewing selection: line 12."});
  }
  {
    Focus f;
    // The order is kind_tag, title, artifact, path, locator. A path is shown in brackets after the
    // word "file", whatever the kind_tag.
    f.surface = SurfaceRef{"file", "notes.txt", {}, "docs/notes.txt", {}};
    cases.push_back(
        {"file", f,
         "The user is currently viewing a file surface \"notes.txt\" (file docs/notes.txt)."});
  }
  {
    Focus f;
    // An empty title leaves out its quotes too. The locator gets brackets of its own, without a
    // leading word.
    f.surface = SurfaceRef{"browser", "", {}, {}, "https://example.org/a"};
    cases.push_back({"empty title", f,
                     "The user is currently viewing a browser surface (https://example.org/a)."});
  }
  {
    Focus f;
    // The artifact id has 16 characters, and the sentence shows the first 12: 0123456789abcdef
    // becomes 0123456789ab.
    f.surface =
        SurfaceRef{"design", "Logo", ArtifactId("0123456789abcdef"), "a/b.svg", "design:d1"};
    cases.push_back({"every surface part", f,
                     "The user is currently viewing a design surface \"Logo\" (file a/b.svg) "
                     "(design:d1) [artifact 0123456789ab]."});
    // An id shorter than 12 characters is shown whole, with no padding. Resetting path and locator
    // must remove their brackets as well.
    f.surface->artifact = ArtifactId("abc");
    f.surface->path.reset();
    f.surface->locator.reset();
    cases.push_back({"short artifact id", f,
                     "The user is currently viewing a design surface \"Logo\" [artifact abc]."});
  }
  {
    Focus f;
    f.surface = SurfaceRef{"design", "", {}, {}, {}};
    // The marks are given out of order on purpose: the sentence sorts them by name, drops the null
    // "flag" and writes the array as compact JSON.
    Selection s =
        with_marks(R"({"revision":3,"node_ids":["a","b"],"document_id":"d1","flag":null})");
    // Line and text come after all marks in the sentence, text last, although the JSON form writes
    // them first.
    s.line = 4;
    s.text = "x\ny";
    f.selection = s;
    cases.push_back({"marks, line and text", f,
                     "The user is currently viewing a design surface; selection: document_id d1, "
                     "node_ids [\"a\",\"b\"], revision 3, line 4, selected \"x y\"."});
  }
  {
    Focus f;
    // Text that is set but empty still counts as a selection and is shown as a pair of quotes,
    // unlike an empty title, which is left out.
    f.selection = Selection{"", {}, {}};
    cases.push_back(
        {"empty selected text", f, "The user is currently viewing selection: selected \"\"."});
  }
  {
    // 130 characters: line feeds become blanks, a carriage return stays, the cut is at 120.
    std::string text = repeat("ab\n\r", 32) + "cd";
    // Each unit is four characters, so 30 units fill the limit of 120 exactly. The last two units
    // and "cd" are dropped, and no mark shows the cut.
    std::string shown = repeat("ab \r", 30);
    Focus f;
    f.selection = Selection{text, {}, {}};
    cases.push_back(
        {"long text", f, "The user is currently viewing selection: selected \"" + shown + "\"."});
  }
  {
    // The cut counts scalar values, not bytes: 2-, 3- and 4-byte characters.
    Focus f;
    // 50 units of three characters make 150, and the cut leaves 40 units. A cut at 120 bytes would
    // end inside the "€" of the fourteenth unit, since a unit takes nine bytes.
    f.selection = Selection{repeat("é€😀", 50), {}, {}};
    cases.push_back(
        {"non-ASCII cut", f,
         "The user is currently viewing selection: selected \"" + repeat("é€😀", 40) + "\"."});
    // 120 characters in 240 bytes pass unchanged, so the limit itself is still allowed.
    f.selection->text = repeat("é", 120);
    cases.push_back(
        {"exactly 120", f,
         "The user is currently viewing selection: selected \"" + repeat("é", 120) + "\"."});
  }
  {
    Focus f;
    // A mark that is a string goes in bare: its inner quotes are not escaped and it gets none
    // around it, while the selected text is put in quotes.
    f.selection = with_marks(R"({"cell":"B2","quote":"say \"hi\"","on":true})");
    cases.push_back(
        {"mark texts unescaped", f,
         "The user is currently viewing selection: cell B2, on true, quote say \"hi\"."});
  }
  return cases;
}

TEST(FocusDigest, Cases) {
  for (const auto& c : digest_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.focus.digest(), c.digest);
    // Ties the two methods together: a focus is empty exactly when it has no digest, so a change
    // to one must be matched in the other.
    EXPECT_EQ(c.focus.is_empty(), !c.digest.has_value());
  }
}

TEST(FocusDigest, SurfaceMakesFocusNonEmptyWhateverItsSelection) {
  Focus f;
  f.surface = SurfaceRef{"file", "", {}, {}, {}};
  EXPECT_FALSE(f.is_empty());
  f.selection = Selection{};
  EXPECT_FALSE(f.is_empty());
  // Only the empty selection is left now, so the focus is empty again: the surface alone had made
  // it non-empty.
  f.surface.reset();
  EXPECT_TRUE(f.is_empty());
}

// ---- Selection::mark and Selection::named ----

TEST(SelectionMark, TextOfEachKindOfValue) {
  // The two raw literals join into one JSON object. The string value includes escaped quotes to
  // show that mark() gives the decoded text.
  const Selection s = with_marks(
      R"({"s":"a \"b\" é","t":true,"f":false,"n":42,"neg":-7,"x":1.5,"arr":[1,"2",null],)"
      R"("obj":{"z":1,"a":{"y":[]}},"empty":"","nul":null})");
  struct Case {
    const char* name;
    // A null mark and a missing one both give no value, so a caller of mark() cannot tell them
    // apart.
    std::optional<std::string> text;
  };
  // Strings come back without quotes, other values as compact JSON. Nested members keep their
  // written order ("z" before "a"), an empty string is still a value, and names match by letter
  // case, so "S" does not find "s".
  const Case cases[] = {
      {"s", "a \"b\" é"},
      {"t", "true"},
      {"f", "false"},
      {"n", "42"},
      {"neg", "-7"},
      {"x", "1.5"},
      {"arr", "[1,\"2\",null]"},
      {"obj", "{\"z\":1,\"a\":{\"y\":[]}}"},
      {"empty", ""},
      {"nul", std::nullopt},
      {"missing", std::nullopt},
      {"S", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(s.mark(c.name), c.text) << c.name;
}

TEST(SelectionMark, NamedSkipsNullsInByteOrder) {
  // Byte order puts capitals before "_" and "_" before small letters (0x42, 0x5F, 0x61), and "é"
  // last because its first byte is 0xC3.
  Selection s = with_marks(R"({"é":1,"b":null,"a":"x","B":"y","_":[]})");
  // Text and line are fields of their own, so named() must not list them among the marks.
  s.text = "ignored";
  s.line = 1;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"B", "y"}, {"_", "[]"}, {"a", "x"}, {"é", "1"}};
  EXPECT_EQ(s.named(), want);
}

// ---- PresentDirective::headline ----

TEST(PresentDirective, Headline) {
  struct Case {
    // The initializer order is view, artifact, path, locator, pane, note.
    PresentDirective d;
    std::string headline;
  };
  // The headline has its own order: view, path, locator, artifact, then the note after a dash. The
  // pane is left out. Fields that are set but empty still bring their separators, so the last case
  // has four blanks before the dash: one each for view, path and locator, and one from the dash.
  const Case cases[] = {
      {{"file", ArtifactId("0123456789abcdef"), "a.txt", "12", {}, "see line 12"},
       "show file a.txt 12 [0123456789ab] \u2014 see line 12"},
      {{"terminal", {}, {}, {}, {}, {}}, "show terminal"},
      {{"artifact", ArtifactId("abc"), {}, {}, "right", {}}, "show artifact [abc]"},
      {{"evidence", {}, {}, "inv:42", "side", "why \"this\""},
       "show evidence inv:42 \u2014 why \"this\""},
      {{"", {}, "", "", {}, ""}, "show    \u2014 "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.headline(), c.headline);
}

// ---- writing ----

TEST(SurfaceJson, WritesCompactText) {
  // Null marks are written out as null, although the digest skips them. The marks themselves are
  // sorted by name, but members inside a mark keep their order, so "y" stays before "x".
  Selection marks_only = with_marks(R"({"b":null,"a":[1,{"k":"v"}],"Z":{"y":1,"x":2}})");
  Selection sel{"x", 3, {}};
  // Marks are written beside text and line in the same object, not under a member "marks".
  sel.marks.emplace("cell", "B2");
  Focus both;
  both.surface = SurfaceRef{"file", "T", {}, "p", {}};
  both.selection = Selection{{}, 0, {}};

  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {text_of(Focus{}), "{}"},
      {text_of(SurfaceRef{"file", "", {}, {}, {}}), R"({"kind_tag":"file"})"},
      {text_of(SurfaceRef{"file", "T", ArtifactId("ab"), "p/q", "l"}),
       R"({"kind_tag":"file","title":"T","artifact":"ab","path":"p/q","locator":"l"})"},
      {text_of(SurfaceRef{"", "", ArtifactId(""), "", ""}),
       R"({"kind_tag":"","artifact":"","path":"","locator":""})"},
      {text_of(Selection{}), "{}"},
      {text_of(sel), R"({"text":"x","line":3,"cell":"B2"})"},
      {text_of(marks_only), R"({"Z":{"y":1,"x":2},"a":[1,{"k":"v"}],"b":null})"},
      {text_of(Selection{"a\"\\\n\t\x01/é", {}, {}}), "{\"text\":\"a\\\"\\\\\\n\\t\\u0001/é\"}"},
      {text_of(both),
       R"({"surface":{"kind_tag":"file","title":"T","path":"p"},"selection":{"line":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PresentDirective, WritesJsonValue) {
  struct Case {
    PresentDirective d;
    std::string want;
  };
  // An empty note is still written because the field is set. Unset fields are left out rather than
  // written as null.
  const Case cases[] = {
      {{"terminal", {}, {}, {}, {}, {}}, R"({"view":"terminal"})"},
      {{"file", ArtifactId("a1"), "a.txt", "12", "right", "n"},
       R"({"view":"file","artifact":"a1","path":"a.txt","locator":"12","pane":"right","note":"n"})"},
      {{"browser", {}, {}, "https://x/", {}, ""},
       R"({"view":"browser","locator":"https://x/","note":""})"},
  };
  for (const auto& c : cases) {
    auto v = json::to_value(c.d);
    // Must stop the test on failure, since the next check dereferences v.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json::dump(*v), c.want);  // dump keeps the value's member order
    // The direct text writer must agree with the dumped value, member order included.
    EXPECT_EQ(text_of(c.d), c.want);
  }
}

// ---- reading ----

enum class From { both, text, value };

// Reads `input` as T from JSON text and/or from its parsed value; gives the written text of
// the result or the error message, tagged so a mismatch shows which form failed.
template <class T>
std::vector<std::string> read_as(std::string_view input, From from) {
  std::vector<std::string> out;
  // Writes a successful result back to text, so a case can state the expected record as JSON and
  // the fields that were dropped or defaulted show up.
  const auto show = [](const json::Result<T>& r) {
    return r ? "ok " + text_of(*r) : "error " + r.error().message();
  };
  if (from != From::value) out.push_back("text: " + show(json::from_text<T>(input)));
  // This form goes through json::parse first, so the record reader sees a finished value. Cases
  // whose outcome depends on the form name one of the two instead of both.
  if (from != From::text) out.push_back("value: " + show(json::from_value<T>(parsed(input))));
  return out;
}

struct ReadCase {
  const char* record;
  const char* input;
  From from;
  std::string want;  // "ok <written text>" or "error <message>"
};

// Picks the record type by exact name. Any name other than the first three is read as a
// PresentDirective, so a new record type needs its own line above the last return.
std::vector<std::string> read_case(const ReadCase& c) {
  const std::string_view r = c.record;
  if (r == "SurfaceRef") return read_as<SurfaceRef>(c.input, c.from);
  if (r == "Selection") return read_as<Selection>(c.input, c.from);
  if (r == "Focus") return read_as<Focus>(c.input, c.from);
  return read_as<PresentDirective>(c.input, c.from);
}

TEST(SurfaceJson, Reads) {
  // Arrays fill the fields in declared order and may stop early once the required ones are there,
  // so "[]" is a Focus. Unknown members are dropped, except in a Selection, where they become
  // marks. 4294967295 is the largest u32 and must still fit.
  const ReadCase cases[] = {
      // SurfaceRef
      {"SurfaceRef", R"({"kind_tag":"browser","artifact":null,"extra":[1]})", From::both,
       R"(ok {"kind_tag":"browser"})"},
      {"SurfaceRef", R"({"locator":"l","path":"p","artifact":"a","title":"t","kind_tag":"k"})",
       From::both, R"(ok {"kind_tag":"k","title":"t","artifact":"a","path":"p","locator":"l"})"},
      {"SurfaceRef", R"({"kind_tag":"k","path":null,"locator":null,"title":""})", From::both,
       R"(ok {"kind_tag":"k"})"},
      {"SurfaceRef", R"(["file"])", From::both, R"(ok {"kind_tag":"file"})"},
      {"SurfaceRef", R"(["file","T",null,"p"])", From::both,
       R"(ok {"kind_tag":"file","title":"T","path":"p"})"},
      {"SurfaceRef", R"(["file","",  "a","p","l"])", From::both,
       R"(ok {"kind_tag":"file","artifact":"a","path":"p","locator":"l"})"},
      // Selection
      {"Selection", R"({"z":1,"text":"x","a":{"q":[true]},"line":7,"n":null})", From::both,
       R"(ok {"text":"x","line":7,"a":{"q":[true]},"n":null,"z":1})"},
      {"Selection", R"({"text":null,"line":null})", From::both, "ok {}"},
      {"Selection", R"({"line":4294967295})", From::both, R"(ok {"line":4294967295})"},
      {"Selection", R"({"m":1.0,"k":-0.5})", From::both, R"(ok {"k":-0.5,"m":1.0})"},
      // Focus
      {"Focus", R"({"surface":null,"selection":null})", From::both, "ok {}"},
      {"Focus", "[]", From::both, "ok {}"},
      {"Focus", R"([["file","T"],{"line":1}])", From::both,
       R"(ok {"surface":{"kind_tag":"file","title":"T"},"selection":{"line":1}})"},
      {"Focus", R"([null])", From::both, "ok {}"},
      {"Focus", R"({"other":{"x":1},"selection":{"cell":"B2"}})", From::both,
       R"(ok {"selection":{"cell":"B2"}})"},
      {"Focus", R"({"surface":{"kind_tag":"file","kind_tag2":1}})", From::both,
       R"(ok {"surface":{"kind_tag":"file"}})"},
      // PresentDirective
      {"PresentDirective", R"(["evidence",null,null,"inv:1"])", From::both,
       R"(ok {"view":"evidence","locator":"inv:1"})"},
      {"PresentDirective", R"(["file","a","p","l","pane","n"])", From::both,
       R"(ok {"view":"file","artifact":"a","path":"p","locator":"l","pane":"pane","note":"n"})"},
      {"PresentDirective", R"({"note":null,"pane":"right","view":"terminal","x":0})", From::both,
       R"(ok {"view":"terminal","pane":"right"})"},
  };
  for (const auto& c : cases) {
    for (const auto& got : read_case(c)) {
      // Cuts the form's tag before comparing: "text: ok {}" becomes "ok {}". The untouched string
      // is printed on failure, so the tag still tells which form went wrong.
      EXPECT_EQ(got.substr(got.find(' ') + 1), c.want) << c.record << " " << c.input << " " << got;
    }
  }
}

TEST(SurfaceJson, RefusesWithTheReadersMessage) {
  // Null is refused for kind_tag and title, which are plain strings, but not for optional fields.
  // Repeated members are refused even when one of them is null. For a surplus element, the text
  // reader reports trailing characters and the value reader reports the full length. 4294967296 is
  // one above the u32 range.
  const ReadCase cases[] = {
      // SurfaceRef
      {"SurfaceRef", "{}", From::both, "error missing field `kind_tag`"},
      {"SurfaceRef", R"({"title":"t"})", From::both, "error missing field `kind_tag`"},
      {"SurfaceRef", R"({"kind_tag":null})", From::both,
       "error invalid type: null, expected a string"},
      {"SurfaceRef", R"({"kind_tag":5})", From::both,
       "error invalid type: integer `5`, expected a string"},
      {"SurfaceRef", R"({"kind_tag":"a","title":null})", From::both,
       "error invalid type: null, expected a string"},
      {"SurfaceRef", R"({"kind_tag":"a","artifact":1})", From::both,
       "error invalid type: integer `1`, expected a string"},
      {"SurfaceRef", "[]", From::both,
       "error invalid length 0, expected struct SurfaceRef with 5 elements"},
      {"SurfaceRef", R"(["a","b",null,null,null,null])", From::text, "error trailing characters"},
      {"SurfaceRef", R"(["a","b",null,null,null,null])", From::value,
       "error invalid length 6, expected fewer elements in array"},
      {"SurfaceRef", R"({"kind_tag":"a","kind_tag":"b"})", From::text,
       "error duplicate field `kind_tag`"},
      {"SurfaceRef", R"({"kind_tag":"a","path":"p","path":null})", From::text,
       "error duplicate field `path`"},
      {"SurfaceRef", R"("file")", From::both,
       R"(error invalid type: string "file", expected struct SurfaceRef)"},
      // Selection
      {"Selection", R"({"line":-1})", From::both,
       "error invalid value: integer `-1`, expected u32"},
      {"Selection", R"({"line":4294967296})", From::both,
       "error invalid value: integer `4294967296`, expected u32"},
      {"Selection", R"({"line":"3"})", From::both,
       R"(error invalid type: string "3", expected u32)"},
      {"Selection", R"({"line":2.0})", From::both,
       "error invalid type: floating point `2.0`, expected u32"},
      {"Selection", R"({"text":7})", From::both,
       "error invalid type: integer `7`, expected a string"},
      {"Selection", R"(["x",1])", From::both,
       "error invalid type: sequence, expected struct Selection"},
      {"Selection", "null", From::both, "error invalid type: null, expected struct Selection"},
      {"Selection", R"({"text":"x","text":"y"})", From::text, "error duplicate field `text`"},
      {"Selection", R"({"line":1,"m":0,"line":1})", From::text, "error duplicate field `line`"},
      {"Selection", R"({"a":1,"b":2,"a":null})", From::text, "error duplicate field `a`"},
      // Focus
      {"Focus", R"({"selection":[]})", From::both,
       "error invalid type: sequence, expected struct Selection"},
      {"Focus", R"({"surface":{}})", From::both, "error missing field `kind_tag`"},
      {"Focus", R"({"surface":"file"})", From::both,
       R"(error invalid type: string "file", expected struct SurfaceRef)"},
      {"Focus", R"({"selection":{"a":1,"a":2}})", From::text, "error duplicate field `a`"},
      {"Focus", R"({"surface":null,"surface":null})", From::text,
       "error duplicate field `surface`"},
      {"Focus", "[null,null,null]", From::text, "error trailing characters"},
      {"Focus", "[null,null,null]", From::value,
       "error invalid length 3, expected fewer elements in array"},
      {"Focus", "true", From::both, "error invalid type: boolean `true`, expected struct Focus"},
      // PresentDirective
      {"PresentDirective", "{}", From::both, "error missing field `view`"},
      {"PresentDirective", "[]", From::both,
       "error invalid length 0, expected struct PresentDirective with 6 elements"},
      {"PresentDirective", R"(["v",null,null,null,null,null,null])", From::text,
       "error trailing characters"},
      {"PresentDirective", R"({"view":"a","note":1})", From::both,
       "error invalid type: integer `1`, expected a string"},
      {"PresentDirective", R"({"view":"a","pane":"x","pane":"y"})", From::text,
       "error duplicate field `pane`"},
  };
  for (const auto& c : cases) {
    for (const auto& got : read_case(c)) {
      EXPECT_EQ(got.substr(got.find(' ') + 1), c.want) << c.record << " " << c.input << " " << got;
    }
  }
}

TEST(SurfaceJson, RoundTripsThroughTextAndValue) {
  Selection sel{"x", 3, {}};
  sel.marks.emplace("cell", "B2");
  Focus focus;
  focus.surface = SurfaceRef{"design", "Logo", ArtifactId("0123"), "a.svg", "design:d1"};
  focus.selection = with_marks(R"({"revision":3,"node_ids":["a","b"],"document_id":"d1"})");
  // The line feed has to be escaped on writing and restored on reading, while the "é" passes
  // through.
  focus.selection->text = "é\n";
  const PresentDirective directive{"file", ArtifactId("a1"), "a.txt", "12", "right", "n"};

  // Reads a fixed text first: a round trip alone would also pass if writer and reader shared the
  // same mistake.
  EXPECT_EQ(json::from_text<Selection>(R"({"text":"x","line":3,"cell":"B2"})"), sel);
  EXPECT_EQ(json::from_text<Selection>(text_of(sel)), sel);
  EXPECT_EQ(json::from_text<Focus>(text_of(focus)), focus);
  EXPECT_EQ(json::from_value<Focus>(*json::to_value(focus)), focus);
  EXPECT_EQ(json::from_value<PresentDirective>(*json::to_value(directive)), directive);
}

// Three outcomes stay apart here: a failed read, a successful read of no focus, and a focus that
// is present but empty.
TEST(SurfaceJson, NullIsNoFocusWhereTheFocusIsOptional) {
  auto none = json::from_text<std::optional<Focus>>("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto some = json::from_text<std::optional<Focus>>("{}");
  ASSERT_TRUE(some.has_value());
  // "{}" must give a present focus, even though it holds no more than null does.
  ASSERT_TRUE(some->has_value());
  EXPECT_TRUE((*some)->is_empty());
}

}  // namespace
}  // namespace vok_core::surface
