// The declarative record codec: field tables, vocabularies and tagged records, read in each
// context (JSON text, a parsed value, a tagged record's buffered members).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"

namespace probe {

namespace json = vok_core::json;

// Red is the zero value, which decides when an optional Color field is left out of the written
// form, as in Sparse.
enum class Color : std::uint8_t { Red, Green, Blue };

struct Inner {
  std::string label;
  bool flag = false;
};

// The members cover the different ways a field can be absent: required, nullable, defaulted, left
// out when empty, and a nested record. The count starts at 7 rather than 0 so that a test can tell
// a kept default from a value that was merely zeroed.
struct Rec {
  std::string name;
  std::optional<std::string> note;  // written as null, required in the array form
  std::uint32_t count = 7;          // defaulted
  std::vector<std::string> tags;    // left out when empty
  Color color = Color::Red;
  std::optional<Inner> inner;
};

struct Strict {
  std::string a;
};

struct One {
  std::string x;
};
struct Two {
  std::string x;
  std::string y;
};
using Shape = std::variant<One, Two>;

// Two texts map to Red. The alias is accepted on reading, while writing picks the entry without
// the alias mark, so crimson comes back out as red. Table order is visible too: the unknown
// variant message lists the texts, alias included, in this order.
constexpr auto kColor = json::vocabulary<Color>({
    {"red", Color::Red},
    {"crimson", Color::Red, json::alias},
    {"green", Color::Green},
    {"blue", Color::Blue},
});
// The first argument is the text that error messages print after "expected". Because flag is
// optional, false is not written: an Inner with label l and flag false becomes {"label":"l"},
// while true is written out.
constexpr auto kInner = json::record<Inner>("struct Inner", json::field("label", &Inner::label),
                                            json::field("flag", &Inner::flag).optional());
// Field order here is behaviour, not style: it sets the order of written members and the positions
// of the array form. In ["n","x",3,["t"],"green",null] the 3 lands in count and green in color. A
// field with no modifier, such as note, must have its place in an array, though an object may
// leave note out because it is a std::optional; name is required in both forms.
constexpr auto kRec = json::record<Rec>(
    "struct Rec", json::field("name", &Rec::name), json::field("note", &Rec::note),
    json::field("count", &Rec::count).or_default(), json::field("tags", &Rec::tags).optional(),
    json::field("color", &Rec::color).or_default(), json::field("inner", &Rec::inner).optional());
// The policy stands between the record's name and its fields. With these settings a key outside
// the table is an error instead of being skipped, and a JSON array is refused as the wrong type.
constexpr auto kStrict = json::record<Strict>(
    "struct Strict",
    json::Policy{
        .refuse_unknown_keys = true, .refuse_repeated_keys = true, .accept_array_form = false},
    json::field("a", &Strict::a));
// The type member picks the variant by its text and the chosen record reads the remaining members.
// The outer name appears when the input is no tagged record at all, the inner names when a
// variant's own array is too short, so the two kinds of failure can be told apart in the messages.
constexpr auto kShape = json::tagged<Shape>(
    "internally tagged enum Shape", "type",
    json::variant<One>("one",
                       json::record<One>("struct variant Shape::One", json::field("x", &One::x))),
    json::variant<Two>("two",
                       json::record<Two>("struct variant Shape::Two", json::field("x", &Two::x),
                                         json::field("y", &Two::y))));

// Each type is named twice, once alone and once with the table that serves it. A new record type
// needs both lines before the tests can pass it to to_text or from_text.
VOK_JSON_CODEC(Color);
VOK_JSON_CODEC(Inner);
VOK_JSON_CODEC(Rec);
VOK_JSON_CODEC(Strict);
VOK_JSON_CODEC_FROM(Color, kColor)
VOK_JSON_CODEC_FROM(Inner, kInner)
VOK_JSON_CODEC_FROM(Rec, kRec)
VOK_JSON_CODEC_FROM(Strict, kStrict)

// The same two fields, the second defaulted, under the array-length policies.
struct Exact {
  std::string a;
  std::uint32_t b = 0;
};
struct Named {
  std::string a;
  std::uint32_t b = 0;
};
// A default normally lets a field be missing from the end of an array. The exact length policy
// takes that away for arrays alone: ["x"] fails with length 1, while {"a":"x"} still reads and
// leaves b at 0.
constexpr auto kExact =
    json::record<Exact>("struct Exact", json::Policy{.exact_array_length = true},
                        json::field("a", &Exact::a), json::field("b", &Exact::b).or_default());
// This policy changes the wording and not what is accepted: ["x"] reads with b at 0, and [] fails
// with "expected struct Named", without the "with 2 elements" that Exact reports for the same
// input.
constexpr auto kNamed =
    json::record<Named>("struct Named", json::Policy{.short_array_names_record_only = true},
                        json::field("a", &Named::a), json::field("b", &Named::b).or_default());
VOK_JSON_CODEC(Exact);
VOK_JSON_CODEC(Named);
VOK_JSON_CODEC_FROM(Exact, kExact)
VOK_JSON_CODEC_FROM(Named, kNamed)

// Counts and closed choices left out at their zero values.
struct Sparse {
  std::string name;
  std::uint32_t earlier = 0;
  std::int64_t delta = 0;
  Color color = Color::Red;
};
// Optional is applied here to plain numbers and an enum instead of std::optional or a container.
// Being absent and being zero are therefore the same thing: earlier 0, delta 0 and color Red are
// not written, and reading an object without them gives those values back.
constexpr auto kSparse = json::record<Sparse>("struct Sparse", json::field("name", &Sparse::name),
                                              json::field("earlier", &Sparse::earlier).optional(),
                                              json::field("delta", &Sparse::delta).optional(),
                                              json::field("color", &Sparse::color).optional());
VOK_JSON_CODEC(Sparse);
VOK_JSON_CODEC_FROM(Sparse, kSparse)

struct Holder {
  Shape shape;
};
// Shape is one std::variant type that several tagged tables describe, so the type alone cannot say
// which table applies. Each holder is a distinct struct whose overloads name the table, and the
// tests choose a table by choosing a holder. The overloads sit in the holder's namespace, where
// argument-dependent lookup finds them.
json::Status json_write(json::Writer& w, const Holder& h) {
  return kShape.write(w, h.shape);
}
json::Status json_read(const json::In& in, Holder& h) {
  return kShape.read(in, h.shape);
}

// A tagged record with a machine-word count, a variant without fields and a variant that
// holds a record, for the buffered-content context.
struct Counted {
  // The member is a plain 64-bit integer. The Usize codec given in the table below changes how it
  // is named in errors, "expected usize", and the full 64-bit range stays readable.
  std::uint64_t n = 0;
};
// With no fields the record is nothing but its tag: {"type":"bare"} as an object and ["bare"] as
// an array.
struct Bare {};
struct Nest {
  Inner inner;
  std::optional<std::uint64_t> at;  // written as null, may be left off the array form
};
using Event = std::variant<Counted, Bare, Nest>;
// The position of a variant in this list should match its place in Event, as it does in the other
// tagged tables here. The at field combines std::optional with a default: an empty one is written
// as null, yet ["nest",{"label":"l"}] reads without it.
constexpr auto kEvent = json::tagged<Event>(
    "internally tagged enum Event", "type",
    json::variant<Counted>(
        "counted", json::record<Counted>("struct variant Event::Counted",
                                         json::field("n", &Counted::n).with_codec<json::Usize>())),
    json::variant<Bare>("bare", json::record<Bare>("struct variant Event::Bare")),
    json::variant<Nest>(
        "nest", json::record<Nest>("struct variant Event::Nest", json::field("inner", &Nest::inner),
                                   json::field("at", &Nest::at).or_default())));
struct EventHolder {
  Event event;
};
json::Status json_write(json::Writer& w, const EventHolder& h) {
  return kEvent.write(w, h.event);
}
json::Status json_read(const json::In& in, EventHolder& h) {
  return kEvent.read(in, h.event);
}

// A choice inside a choice: the inner one stands in buffered content.
struct Outer {
  // Holding the Holder, not a bare Shape, makes the inner read go through the Holder overloads and
  // so through kShape.
  Holder inner;
};
// One alternative is enough, because its purpose is to be the enclosing choice. Members of a
// variant are read from buffered content, so everything under inner is exercised in that context.
constexpr auto kOuter = json::tagged<std::variant<Outer>>(
    "internally tagged enum Outer", "type",
    json::variant<Outer>("outer", json::record<Outer>("struct variant Outer::Outer",
                                                      json::field("inner", &Outer::inner))));
struct OuterHolder {
  std::variant<Outer> outer;
};
json::Status json_write(json::Writer& w, const OuterHolder& h) {
  return kOuter.write(w, h.outer);
}
json::Status json_read(const json::In& in, OuterHolder& h) {
  return kOuter.read(in, h.outer);
}

// The same choice of One and Two under three array-form policies of its variants: neither
// takes the array form, only Two does. `Framed` holds one inside another choice, so that it
// is read from buffered content.
constexpr json::Policy kObjectOnly{.accept_array_form = false};
// Both variants refuse arrays, so the whole choice does: even [] and ["three"] fail as a sequence
// of the wrong type, before any tag is looked at.
constexpr auto kObjectShape = json::tagged<Shape>(
    "internally tagged enum ObjectShape", "type",
    json::variant<One>("one", json::record<One>("struct variant ObjectShape::One", kObjectOnly,
                                                json::field("x", &One::x))),
    json::variant<Two>("two",
                       json::record<Two>("struct variant ObjectShape::Two", kObjectOnly,
                                         json::field("x", &Two::x), json::field("y", &Two::y))));
// Only one variant carries the policy, so the answer depends on the tag. The first element has to
// be read before an array can be refused: ["three"] is an unknown variant here, and ["one","a"] is
// refused as a sequence once the tag has named one.
constexpr auto kMixedShape = json::tagged<Shape>(
    "internally tagged enum MixedShape", "type",
    json::variant<One>("one", json::record<One>("struct variant MixedShape::One", kObjectOnly,
                                                json::field("x", &One::x))),
    json::variant<Two>(
        "two", json::record<Two>("struct variant MixedShape::Two", json::field("x", &Two::x),
                                 json::field("y", &Two::y))));
struct ObjectHolder {
  Shape shape;
};
// Read overload only: the tests never write the holders that exist to compare array policies.
json::Status json_read(const json::In& in, ObjectHolder& h) {
  return kObjectShape.read(in, h.shape);
}
struct MixedHolder {
  Shape shape;
};
json::Status json_read(const json::In& in, MixedHolder& h) {
  return kMixedShape.read(in, h.shape);
}
struct Framed {
  ObjectHolder inner;
};
// Same role as kOuter, but around a choice whose variants refuse arrays, to show that the refusal
// holds in buffered content as well.
constexpr auto kFrame = json::tagged<std::variant<Framed>>(
    "internally tagged enum Frame", "type",
    json::variant<Framed>("frame", json::record<Framed>("struct variant Frame::Frame",
                                                        json::field("inner", &Framed::inner))));
struct FrameHolder {
  std::variant<Framed> frame;
};
json::Status json_read(const json::In& in, FrameHolder& h) {
  return kFrame.read(in, h.frame);
}

enum class Room : std::uint8_t { Hall, Attic };
struct Place {
  Room room = Room::Hall;
  std::string id;
};
// Kept as a table of its own because kPlace takes it as an argument to translate the tag, so Room
// needs no codec registration by itself.
constexpr auto kRoom = json::vocabulary<Room>({{"hall", Room::Hall}, {"attic", Room::Attic}});
// The tag and the content are two named members of one struct, given by member pointers. Unlike a
// tagged record there is no per-variant table: id is a string whichever room is named.
constexpr auto kPlace = json::adjacent<Place>("adjacently tagged enum Place", "room", &Place::room,
                                              kRoom, "id", &Place::id);
VOK_JSON_CODEC(Place);
VOK_JSON_CODEC_FROM(Place, kPlace)

}  // namespace probe

namespace {

namespace json = vok_core::json;
using probe::Holder;
using probe::Rec;

// Reads straight from text, where repeated keys and trailing characters can still be noticed.
// Success becomes "ok" so that a table can state either result as one string.
std::string text_error(std::string_view text) {
  auto r = json::from_text<Rec>(text);
  return r ? "ok" : r.error().message();
}
// Parses into a value first and then reads the record from that. The parse result is dereferenced
// without a check, so the input must be valid JSON; an input that plain parsing refuses belongs in
// text_error.
std::string value_error(std::string_view text) {
  auto r = json::from_value<Rec>(*json::parse(text));
  return r ? "ok" : r.error().message();
}

// The first output shows three absences treated differently: the empty note is written as null,
// while empty tags and a missing inner vanish. Once filled, tags and inner appear at their
// declared places between the other members, not at the end in the order they were set.
TEST(JsonRecord, WritesDeclaredOrderWithOmissionRules) {
  Rec r;
  r.name = "n";
  EXPECT_EQ(*json::to_text(r), R"({"name":"n","note":null,"count":7,"color":"red"})");
  r.tags = {"a"};
  r.note = "x";
  r.inner = probe::Inner{"l", true};
  r.color = probe::Color::Blue;
  const std::string text = *json::to_text(r);
  EXPECT_EQ(
      text,
      R"({"name":"n","note":"x","count":7,"tags":["a"],"color":"blue","inner":{"label":"l","flag":true}})");
  EXPECT_EQ(json::dump(*json::to_value(r)), text);  // the value form carries the same members
}

TEST(JsonRecord, OptionalNumbersAndEnumsAreLeftOutAtZero) {
  probe::Sparse s;
  s.name = "n";
  EXPECT_EQ(*json::to_text(s), R"({"name":"n"})");
  // Each value is moved just off zero, with a negative delta, to show that the test for leaving
  // out is "equals zero" and not "is not positive".
  s.earlier = 2;
  s.delta = -1;
  s.color = probe::Color::Green;
  EXPECT_EQ(*json::to_text(s), R"({"name":"n","earlier":2,"delta":-1,"color":"green"})");
  auto back = json::from_text<probe::Sparse>(R"({"name":"n"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->earlier, 0u);
  EXPECT_EQ(back->color, probe::Color::Red);
  // Optional fields keep their positions in the array form: 3, -4 and blue go to earlier, delta
  // and color in table order.
  auto full = json::from_text<probe::Sparse>(R"(["n",3,-4,"blue"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->earlier, 3u);
  EXPECT_EQ(full->delta, -4);
  EXPECT_EQ(full->color, probe::Color::Blue);
  EXPECT_EQ(json::from_text<probe::Sparse>(R"({"name":"n","earlier":-1})").error().message(),
            "invalid value: integer `-1`, expected u32");
}

// The messages separate two kinds of number error. An integer that does not fit, such as -1 or
// 4294967296 (one more than a u32 holds), is an invalid value; a number written with a fraction,
// such as 1.5, is an invalid type. The exact texts are compared, so rewording a message in the
// codec breaks these cases.
TEST(JsonRecord, ReadsObjectsWithTheReaderMessages) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"name":"n"})", "ok"},
      {R"({"zz":[1,{"deep":true}],"name":"n"})", "ok"},  // unknown members skipped
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":"a","name":"a"})", "duplicate field `name`"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"n","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"n","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","count":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"name":"n","tags":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"name":"n","tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","inner":{"flag":null,"label":"l"}})",
       "invalid type: null, expected a boolean"},
      {R"({"name":"n","inner":{}})", "missing field `label`"},
      {R"("n")", "invalid type: string \"n\", expected struct Rec"},
      {R"(true)", "invalid type: boolean `true`, expected struct Rec"},
      {R"({"name":"n"} {})", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.outcome) << c.text;
}

// 1e400 is beyond the range of a double, and half of a surrogate pair names no character, so both
// are well-formed tokens without a value. A skipped member is checked for form only, which is why
// {"zz":1e400} complains about the missing name instead. Keys get no such leniency, since they
// must be decoded to be matched against the field table.
TEST(JsonRecord, SkipsUnknownMembersWhateverTheirValues) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      // Skipped: values the reader could not turn into values.
      {R"({"zz":1e400,"name":"n"})", "ok"},
      {R"({"name":"n","zz":-1e400})", "ok"},
      {R"({"zz":"\ud800","name":"n"})", "ok"},
      {R"({"zz":"\udc00","name":"n"})", "ok"},
      {R"({"zz":"\ud800x","name":"n"})", "ok"},
      {R"({"zz":"a\ud800\u0041b","name":"n"})", "ok"},
      {R"({"zz":[1,{"y":[1e999]}],"name":"n"})", "ok"},
      {R"({"name":"n","inner":{"label":"l","zz":1e400}})", "ok"},
      {R"({"zz":1e400})", "missing field `name`"},
      // Read: the value's own error, where the member is read.
      {R"({"name":"n","count":1e400})", "number out of range"},
      {R"({"name":"\udc00"})", "lone leading surrogate in hex escape"},
      {R"({"name":"\ud800x"})", "unexpected end of hex escape"},
      {R"({"name":"n","tags":["a","\ud800\u0041"]})", "lone leading surrogate in hex escape"},
      {R"({"name":"n","color":1e400})", "number out of range"},
      {R"({"name":"n","inner":{"label":"\udc00"}})", "lone leading surrogate in hex escape"},
      {R"(["n",null,1e400])", "number out of range"},
      {R"(1e400)", "number out of range"},
      // Errors of form are never put off, in skipped members neither.
      {R"({"zz":"\uZZ","name":"n"})", "invalid escape"},
      {R"({"zz":"\ud800)", "EOF while parsing a string"},
      {R"({"zz":01,"name":"n"})", "invalid number"},
      {R"({"\udc00":1,"name":"n"})", "lone leading surrogate in hex escape"},  // a key
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.outcome) << c.text;
  // The nesting limit counts skipped members.
  const std::string deep = std::string(126, '[') + "1e400" + std::string(126, ']');
  // The record's own object counts as one level, so 126 arrays inside it reach depth 127 and pass.
  // The next line adds one more array, reaching 128, and is refused.
  EXPECT_EQ(text_error(R"({"name":"n","zz":)" + deep + "}"), "ok");
  EXPECT_EQ(text_error(R"({"name":"n","zz":[)" + deep + "]}"), "recursion limit exceeded");
  // A JSON value holding such a member is read whole, so it fails; plain parsing fails too.
  EXPECT_EQ(json::from_text<json::Value>(R"({"a":[1e400]})").error().message(),
            "number out of range");
  // This is the text that from_text accepts in the first case above. Without a field table a
  // parser cannot know that zz is unwanted, so it has to convert the number and fails.
  EXPECT_EQ(json::parse(R"({"zz":1e400,"name":"n"})").error().message(), "number out of range");
  // Tagged records skip them too, before and after the tag.
  EXPECT_TRUE(json::from_text<Holder>(R"({"zz":1e400,"type":"one","x":"1","yy":"\udc00"})"));
  // Here x belongs to the chosen variant, so the number is needed and its range error comes out,
  // in place of the type error a smaller number would give.
  EXPECT_EQ(json::from_text<Holder>(R"({"type":"one","x":1e400})").error().message(),
            "number out of range");
}

TEST(JsonRecord, MessagesShowStringsWithEveryControlCharacterEscaped) {
  struct Case {
    const char* json;  // a JSON string given where a number is expected
    const char* shown;
  };
  const Case cases[] = {
      {R"("plain é")", R"("plain é")"},
      {R"("q\"b\\")", R"("q\"b\\")"},
      {R"("\t\n\r\u0000")", R"("\t\n\r\0")"},
      {R"("\b\f\u0001\u001f")", R"("\u{8}\u{c}\u{1}\u{1f}")"},
      {R"("\u007f\u0080\u0085\u009f")", R"("\u{7f}\u{80}\u{85}\u{9f}")"},
      {R"("\u00a0/")", "\"\u00a0/\""},  // a no-break space is not a control character
  };
  for (const auto& c : cases) {
    // The string is placed in count, a number field, so that the type error has to quote it back.
    const std::string text = std::string(R"({"name":"n","count":)") + c.json + "}";
    EXPECT_EQ(text_error(text), std::string("invalid type: string ") + c.shown + ", expected u32")
        << c.json;
  }
}

// Each input breaks UTF-8 in another way: C0 AF is an overlong form, ED A0 80 encodes a surrogate,
// E2 82 is cut short, F4 90 80 80 lies above U+10FFFF, FF never occurs and 80 is a continuation
// byte with no lead. Completing E2 82 with AC gives the euro sign, which is accepted.
TEST(JsonRecord, RefusesToWriteTextThatCouldNotBeReadBack) {
  // True only if the text form and the value form both fail with this same message, so
  // EXPECT_FALSE on it shows that at least one of them did not refuse.
  const auto refused = [](const auto& v) {
    const auto text = json::to_text(v);
    const auto value = json::to_value(v);
    return !text && text.error().message() == "invalid UTF-8 in string" && !value &&
           value.error().message() == "invalid UTF-8 in string";
  };
  Rec r;
  r.name = "n";
  r.tags = {"ok", "\xC0\xAF"};
  EXPECT_TRUE(refused(r));
  // The previous bad field is emptied before the next is set; otherwise the old one would cause
  // the refusal and the new one would prove nothing.
  r.tags.clear();
  r.inner = probe::Inner{"\xED\xA0\x80", false};
  EXPECT_TRUE(refused(r));
  r.inner.reset();
  r.note = "\xE2\x82";
  EXPECT_TRUE(refused(r));
  r.note = "\xE2\x82\xAC";
  EXPECT_FALSE(refused(r));
  EXPECT_TRUE(refused(Holder{probe::One{"\xff"}}));
  // The bad bytes are in the key and the mapped value is plain, so this case covers member names.
  EXPECT_TRUE(refused(std::map<std::string, std::string>{{"\xF4\x90\x80\x80", "v"}}));
  // Every sink sees the same refusal.
  json::CountingSink counter;
  // The first field is valid and the second is not, so the error must be carried out of the middle
  // of a record through write_to.
  EXPECT_EQ(json::write_to(counter, Holder{probe::Two{"x", "\x80"}}).error().message(),
            "invalid UTF-8 in string");
}

// A null note and a missing inner both end as empty optionals, whereas a missing count keeps the 7
// from the struct's own initialiser instead of becoming 0.
TEST(JsonRecord, MissingOptionalReadsAbsentAndDefaultsKeepTheirValues) {
  auto r = json::from_text<Rec>(R"({"name":"n","note":null})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->note);
  EXPECT_EQ(r->count, 7u);
  EXPECT_EQ(r->color, probe::Color::Red);
}

// Parsing keeps one member per key and the last one wins, so by the time the record is read there
// is no repeat left to report and name is b.
TEST(JsonRecord, RepeatedKeysAreSeenInTextButNotInAParsedValue) {
  const char* text = R"({"name":"a","name":"b"})";
  EXPECT_EQ(text_error(text), "duplicate field `name`");
  auto r = json::from_value<Rec>(*json::parse(text));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "b");
}

// The two outcome columns differ in one case. Reading text, the record takes its six elements and
// then meets more input, hence trailing characters; reading a value, the length 7 is already known
// and is reported. The shortest accepted array has two elements because note, unlike the fields
// after it, has no rule for being left out.
TEST(JsonRecord, ArrayFormFillsFieldsInOrder) {
  struct Case {
    const char* text;
    const char* from_text;
    const char* from_value;
  };
  const Case cases[] = {
      {R"(["n",null])", "ok", "ok"},
      {R"(["n","x",3,["t"],"green",null])", "ok", "ok"},
      {R"(["n"])", "invalid length 1, expected struct Rec with 6 elements",
       "invalid length 1, expected struct Rec with 6 elements"},
      {R"([])", "invalid length 0, expected struct Rec with 6 elements",
       "invalid length 0, expected struct Rec with 6 elements"},
      {R"(["n",null,3,[],"red",null,1])", "trailing characters",
       "invalid length 7, expected fewer elements in array"},
      {R"(["n",null,"x"])", "invalid type: string \"x\", expected u32",
       "invalid type: string \"x\", expected u32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error(c.text), c.from_text) << c.text;
    EXPECT_EQ(value_error(c.text), c.from_value) << c.text;
  }
}

// A choice may also be written as an object with the text as its one key and null as the content.
// Texts are matched exactly, with no trimming or case folding, so " red" and "Green" are unknown.
// Objects with zero or two members fail on their count, even when the keys themselves are known.
TEST(JsonRecord, VocabularyReadsTextsAliasesAndOneMemberObjects) {
  struct Case {
    const char* color;
    const char* outcome;
  };
  const Case cases[] = {
      {R"("green")", "ok"},
      {R"("crimson")", "ok"},
      {R"({"blue":null})", "ok"},
      {R"("Green")", "unknown variant `Green`, expected one of `red`, `crimson`, `green`, `blue`"},
      {R"(" red")", "unknown variant ` red`, expected one of `red`, `crimson`, `green`, `blue`"},
      {R"({"pink":null})",
       "unknown variant `pink`, expected one of `red`, `crimson`, `green`, `blue`"},
      {R"({"blue":1})", "invalid type: integer `1`, expected unit"},
      {R"({"blue":{}})", "invalid type: map, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"red":null,"blue":null})", "invalid value: map, expected map with a single key"},
      {R"(2)", "invalid type: integer `2`, expected string or map"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"name":"n","color":)") + c.color + "}";
    EXPECT_EQ(text_error(text), c.outcome) << c.color;
  }
  // Reading keeps only the enum value, so the alias text is lost and the record is written back
  // with red.
  auto r = json::from_text<Rec>(R"({"name":"n","color":"crimson"})");
  EXPECT_EQ(*json::to_text(*r), R"({"name":"n","note":null,"count":7,"color":"red"})");
}

// The same unknown member b that Rec would skip is an error here, and the message lists the known
// fields. The array is refused for being a sequence, although its one element would fit the field
// a.
TEST(JsonRecord, PoliciesRefuseUnknownRepeatedKeysAndTheArrayForm) {
  const auto err = [](std::string_view t) {
    auto r = json::from_text<probe::Strict>(t);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(err(R"({"a":"x"})"), "ok");
  EXPECT_EQ(err(R"({"a":"x","b":1})"), "unknown field `b`, expected `a`");
  EXPECT_EQ(err(R"(["x"])"), "invalid type: sequence, expected struct Strict");
}

// The array form under the length policies: every field present, or a short array's error
// naming the record alone; an object still leaves the defaulted field out.
TEST(JsonRecord, PoliciesTakeTheArrayFormAtItsExactLengthOrNameTheRecordAlone) {
  struct Case {
    const char* text;
    const char* exact;
    const char* named;
  };
  const Case cases[] = {
      {R"(["x",2])", "ok", "ok"},
      {R"(["x"])", "invalid length 1, expected struct Exact with 2 elements", "ok"},
      {R"([])", "invalid length 0, expected struct Exact with 2 elements",
       "invalid length 0, expected struct Named"},
      {R"(["x",2,3])", "trailing characters", "trailing characters"},
      {R"({"a":"x"})", "ok", "ok"},
  };
  // Takes the result by value and as auto because the two calls below return results of different
  // record types.
  const auto err = [](auto read) { return read ? std::string("ok") : read.error().message(); };
  for (const Case& c : cases) {
    EXPECT_EQ(err(json::from_text<probe::Exact>(c.text)), c.exact) << c.text;
    EXPECT_EQ(err(json::from_text<probe::Named>(c.text)), c.named) << c.text;
  }
}

// In the second text the tag comes last, so x, y and extra must be kept until the variant is
// known. The extra member belongs to no field of Two and is dropped then.
TEST(JsonTagged, WritesTagFirstAndReadsItAnywhere) {
  Holder h{probe::Two{"1", "2"}};
  EXPECT_EQ(*json::to_text(h), R"({"type":"two","x":"1","y":"2"})");
  auto back = json::from_text<Holder>(R"({"y":"2","x":"1","extra":[],"type":"two"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<probe::Two>(back->shape).y, "2");
}

// In the array form the first element is the tag and is not counted: ["one","a","b"] is reported
// as length 2 and ["one"] as length 0. Too many elements give a length error here and not trailing
// characters, because the variant's members are read from buffered content. An empty array has no
// tag, so it reports the missing type.
TEST(JsonTagged, ReadsWithTheReaderMessages) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({})", "missing field `type`"},
      {R"({"type":"one"})", "missing field `x`"},
      {R"({"type":"two","x":"1"})", "missing field `y`"},
      {R"({"type":"one","type":"one","x":"1"})", "duplicate field `type`"},
      {R"({"type":"one","x":"1","x":"2"})", "duplicate field `x`"},
      {R"({"type":"One","x":"1"})", "unknown variant `One`, expected `one` or `two`"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":"one","x":5})", "invalid type: integer `5`, expected a string"},
      {R"("one")", "invalid type: string \"one\", expected internally tagged enum Shape"},
      {R"([])", "missing field `type`"},
      {R"(["one"])", "invalid length 0, expected struct variant Shape::One with 1 element"},
      {R"(["two","a"])", "invalid length 1, expected struct variant Shape::Two with 2 elements"},
      {R"(["one","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["two","a","b"])", "ok"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Holder>(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.outcome) << c.text;
  }
}

// 18446744073709551615 is the largest 64-bit unsigned integer. A double cannot hold it exactly and
// a signed integer cannot hold it at all, so it has to survive buffering as an unsigned integer.
// 1.0 is refused although it is whole, since the notation and not the value decides.
TEST(JsonRecord, UsizeCountsReadLikeU64WithTheirOwnName) {
  struct Case {
    const char* n;
    const char* outcome;
  };
  const Case cases[] = {
      {"0", "ok"},
      {"18446744073709551615", "ok"},
      {"-1", "invalid value: integer `-1`, expected usize"},
      {"1.0", "invalid type: floating point `1.0`, expected usize"},
      {"\"3\"", "invalid type: string \"3\", expected usize"},
      {"null", "invalid type: null, expected usize"},
  };
  for (const auto& c : cases) {
    auto r =
        json::from_text<probe::EventHolder>(std::string(R"({"type":"counted","n":)") + c.n + "}");
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.outcome) << c.n;
  }
  // Writing the same limit back digit by digit shows that the value is not routed through a signed
  // or floating type.
  EXPECT_EQ(*json::to_text(probe::EventHolder{probe::Counted{18446744073709551615u}}),
            R"({"type":"counted","n":18446744073709551615})");
}

// A variant's members are read in buffered-content context whatever context the tagged
// record itself is read in, and so are the records nested in them.
TEST(JsonTagged, VariantsWithoutFieldsAndNestedRecordsReadInBufferedContent) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"type":"bare"})", "ok"},
      {R"({"type":"bare","anything":[1,{"deep":null}]})", "ok"},
      {R"(["bare"])", "ok"},
      {R"(["bare",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["bare",1,2])", "invalid length 2, expected 0 elements in sequence"},
      {R"({"type":"nest","inner":["l",true,"x"]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"nest","inner":[]})", "invalid length 0, expected struct Inner with 2 elements"},
      {R"({"type":"nest","inner":{"flag":true}})", "missing field `label`"},
      {R"(["nest",{"label":"l"}])", "ok"},
      {R"(["nest",{"label":"l"},null])", "ok"},
      {R"(["nest"])", "invalid length 0, expected struct variant Event::Nest with 2 elements"},
  };
  for (const auto& c : cases) {
    auto from_text = json::from_text<probe::EventHolder>(c.text);
    EXPECT_EQ(from_text ? std::string("ok") : from_text.error().message(), c.outcome) << c.text;
    // Text and value must give the same outcome, unlike in the array test for Rec. Once the
    // members are buffered the origin no longer matters, so an inner array with one element too
    // many reports length 3 from both.
    auto from_value = json::from_value<probe::EventHolder>(*json::parse(c.text));
    EXPECT_EQ(from_value ? std::string("ok") : from_value.error().message(), c.outcome) << c.text;
  }
  EXPECT_EQ(*json::to_text(probe::EventHolder{probe::Bare{}}), R"({"type":"bare"})");
  // The tag can be asked for without writing the record, and it depends on the alternative alone:
  // the two events here hold only default contents.
  EXPECT_EQ(probe::kEvent.tag(probe::Event{probe::Bare{}}), "bare");
  EXPECT_EQ(probe::kEvent.tag(probe::Event{probe::Counted{}}), "counted");
  // Two omission rules meet in one output: flag is false and optional, so it disappears, while at
  // is empty but only defaulted, so it stays as null.
  EXPECT_EQ(*json::to_text(probe::EventHolder{probe::Nest{{"l", false}, std::nullopt}}),
            R"({"type":"nest","inner":{"label":"l"},"at":null})");
}

// Only a choice read from buffered content takes its variant's index for the tag.
TEST(JsonTagged, InBufferedContentAVariantMayBeNamedByItsIndex) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  // Indexes count from 0 in table order, so 1 means two. An index past the end is an invalid value
  // with the permitted range, but -1 and 1.0 do not count as indexes and get the ordinary type
  // error. In the last case the number is on the outer tag, which is not in buffered content, so 0
  // is refused there.
  const Case cases[] = {
      {R"({"type":"outer","inner":{"type":1,"x":"a","y":"b"}})", "ok:two"},
      {R"({"type":"outer","inner":{"x":"a","type":0}})", "ok:one"},
      {R"(["outer",[0,"a"]])", "ok:one"},
      {R"({"type":"outer","inner":{"type":2,"x":"a"}})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":"outer","inner":{"type":-1,"x":"a"}})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"outer","inner":{"type":1.0,"x":"a"}})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"type":0,"inner":{"type":"one","x":"a"}})",
       "invalid type: integer `0`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    for (const bool text : {true, false}) {
      const auto r = text ? json::from_text<probe::OuterHolder>(c.text)
                          : json::from_value<probe::OuterHolder>(*json::parse(c.text));
      // Outer is the only alternative of the enclosing choice, so get<0> cannot miss; the index
      // that tells the cases apart is that of the inner shape.
      const std::string got =
          r ? (std::get<0>(r->outer).inner.shape.index() == 0 ? "ok:one" : "ok:two")
            : r.error().message();
      EXPECT_EQ(got, c.outcome) << c.text;
    }
  }
  // A parsed value at the top level is not buffered content. The same 0 that is taken one level
  // further down is refused here, so the two contexts must stay distinct in the reader.
  const auto top = json::from_value<probe::Holder>(*json::parse(R"({"type":0,"x":"a"})"));
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), "invalid type: integer `0`, expected variant identifier");
}

// The array form of a choice is read only where the chosen variant's record takes it; the
// object form always is.
TEST(JsonTagged, TakesTheArrayFormOnlyWhereTheVariantsPolicyDoes) {
  struct Case {
    const char* text;
    const char* object_only;  // every variant refuses the array form
    const char* mixed;        // only "two" takes it
    const char* accepting;    // every variant takes it
  };
  const Case cases[] = {
      {R"({"type":"one","x":"a"})", "ok", "ok", "ok"},
      {R"({"x":"a","type":"two","y":"b"})", "ok", "ok", "ok"},
      {R"(["two","a","b"])", "invalid type: sequence, expected internally tagged enum ObjectShape",
       "ok", "ok"},
      {R"(["one","a"])", "invalid type: sequence, expected internally tagged enum ObjectShape",
       "invalid type: sequence, expected internally tagged enum MixedShape", "ok"},
      {R"([])", "invalid type: sequence, expected internally tagged enum ObjectShape",
       "missing field `type`", "missing field `type`"},
      {R"(["three"])", "invalid type: sequence, expected internally tagged enum ObjectShape",
       "unknown variant `three`, expected `one` or `two`",
       "unknown variant `three`, expected `one` or `two`"},
      {R"("one")", "invalid type: string \"one\", expected internally tagged enum ObjectShape",
       "invalid type: string \"one\", expected internally tagged enum MixedShape",
       "invalid type: string \"one\", expected internally tagged enum Shape"},
  };
  const auto err = [](auto read) { return read ? std::string("ok") : read.error().message(); };
  // Three tables read the same texts, and for the object form they agree. Reading down the columns
  // shows how far the policy reaches: with every variant refusing, the tag is never consulted;
  // with one accepting, a missing or unknown tag is reported first and the refusal comes only for
  // a known variant that does not take arrays.
  for (const Case& c : cases) {
    for (const bool text : {true, false}) {
      // Parsed before the branch, so each text in the table must be valid JSON even for the pass
      // that reads from text.
      const auto value = *json::parse(c.text);
      EXPECT_EQ(text ? err(json::from_text<probe::ObjectHolder>(c.text))
                     : err(json::from_value<probe::ObjectHolder>(value)),
                c.object_only)
          << c.text;
      EXPECT_EQ(text ? err(json::from_text<probe::MixedHolder>(c.text))
                     : err(json::from_value<probe::MixedHolder>(value)),
                c.mixed)
          << c.text;
      EXPECT_EQ(text ? err(json::from_text<Holder>(c.text)) : err(json::from_value<Holder>(value)),
                c.accepting)
          << c.text;
    }
  }
  // In buffered content too, where the tag may also be the variant's index.
  const std::pair<const char*, const char*> framed[] = {
      {R"({"type":"frame","inner":{"type":1,"x":"a","y":"b"}})", "ok"},
      {R"({"type":"frame","inner":[1,"a","b"]})",
       "invalid type: sequence, expected internally tagged enum ObjectShape"},
      {R"(["frame",["two","a","b"]])",
       "invalid type: sequence, expected internally tagged enum ObjectShape"},
  };
  // The index 1 works as a tag in the object form, but in [1,"a","b"] it does not help, since the
  // array is refused before its first element matters.
  for (const auto& [text, outcome] : framed)
    EXPECT_EQ(err(json::from_text<probe::FrameHolder>(text)), outcome) << text;
}

// The tag is written before the content, and the content goes through normal string escaping. An
// empty id is still written, since neither member of this form is ever left out.
TEST(JsonAdjacent, WritesTagThenContent) {
  EXPECT_EQ(*json::to_text(probe::Place{probe::Room::Attic, "a\"1"}),
            R"({"room":"attic","id":"a\"1"})");
  EXPECT_EQ(json::dump(*json::to_value(probe::Place{probe::Room::Hall, ""})),
            R"({"room":"hall","id":""})");
}

// Both columns of input share one expected outcome. The content may come before the tag, yet an
// unknown room is reported ahead of a wrong id in either order: {"id":5,"room":"Hall"} names Hall,
// not the 5. The object spelling of a room, {"attic":null}, is accepted as a member but not as the
// first array element, where only the text will do.
TEST(JsonAdjacent, ReadsEitherOrderWithTheReaderMessages) {
  struct Case {
    const char* text;
    const char* outcome;  // "ok:<room>/<id>" or the message, from text and from a value
  };
  const Case cases[] = {
      {R"({"room":"attic","id":"x"})", "ok:attic/x"},
      {R"({"id":"x","z":[{}],"room":"attic"})", "ok:attic/x"},
      {R"({"room":{"attic":null},"id":"x"})", "ok:attic/x"},
      {R"({"room":{"attic":1},"id":"x"})", "invalid type: integer `1`, expected unit"},
      {R"({"room":{},"id":"x"})", "invalid value: map, expected map with a single key"},
      {R"({"room":5,"id":"x"})", "invalid type: integer `5`, expected string or map"},
      {R"({})", "missing field `room`"},
      {R"({"id":"x"})", "missing field `room`"},
      {R"({"room":"hall"})", "missing field `id`"},
      {R"({"room":"Hall","id":5})", "unknown variant `Hall`, expected `hall` or `attic`"},
      {R"({"id":5,"room":"Hall"})", "unknown variant `Hall`, expected `hall` or `attic`"},
      {R"({"id":5,"room":"hall"})", "invalid type: integer `5`, expected a string"},
      {R"({"room":"hall","id":null})", "invalid type: null, expected a string"},
      {R"(["attic","x"])", "ok:attic/x"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Place"},
      {R"(["hall"])", "invalid length 1, expected adjacently tagged enum Place"},
      {R"([{"hall":null},"x"])", "invalid type: map, expected variant identifier"},
      {R"(["cellar","x"])", "unknown variant `cellar`, expected `hall` or `attic`"},
      {R"("hall")", "invalid type: string \"hall\", expected adjacently tagged enum Place"},
  };
  // Puts both fields into one string, so a case fails if either the room or the id was read
  // wrongly.
  const auto show = [](const json::Result<probe::Place>& r) {
    if (!r) return r.error().message();
    return fmt::format("ok:{}/{}", r->room == probe::Room::Hall ? "hall" : "attic", r->id);
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(json::from_text<probe::Place>(c.text)), c.outcome) << c.text;
    EXPECT_EQ(show(json::from_value<probe::Place>(*json::parse(c.text))), c.outcome) << c.text;
  }
}

// A repeat is an error in text even when both copies are equal, and whether it comes before or
// after the other member. The long array shows the same split as Rec does: trailing characters
// from text, and from a value its full length of 3.
TEST(JsonAdjacent, RepeatsAndLongArraysFailAsTheContextSays) {
  const auto text = [](std::string_view t) {
    auto r = json::from_text<probe::Place>(t);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(text(R"({"room":"hall","room":"hall","id":"x"})"), "duplicate field `room`");
  EXPECT_EQ(text(R"({"id":"x","id":"y","room":"hall"})"), "duplicate field `id`");
  EXPECT_EQ(text(R"({"room":"hall","id":"x","id":"x"})"), "duplicate field `id`");
  EXPECT_EQ(text(R"(["hall","x",1])"), "trailing characters");
  auto value = json::from_value<probe::Place>(*json::parse(R"(["hall","x",1])"));
  EXPECT_EQ(value.error().message(), "invalid length 3, expected fewer elements in array");
}

}  // namespace
