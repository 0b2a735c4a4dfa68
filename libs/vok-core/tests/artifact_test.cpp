// Artifact kinds, kind sniffing, provenance and artifact records in their JSON forms.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_fixtures.hpp"
#include "vok_core/artifact.hpp"
#include "vok_core/json/codec.hpp"

namespace {

namespace json = vok_core::json;
using namespace vok_core;
using namespace vok_core::artifact;
using json::Value;
using Fixed = ArtifactKind::Fixed;

using vok_core::fixtures::nested_arrays;

// Kind is decided from content alone. Empty input is "blob", bytes that are not UTF-8 are
// "binary", and the rest is "text" unless the whole of it parses as a JSON object or array.
TEST(DetectKind, GuessesFromTheBytes) {
  struct Case {
    std::string bytes;
    const char* tag;
  };
  // Bare scalars such as 42, "s" and null are valid JSON but stay "text", since ordinary notes
  // could look like that. An unfinished "{" and trailing words after "{}" also fall back to
  // "text". The last two rows sit on either side of the nesting limit: 127 levels still parse, 128
  // do not.
  const Case cases[] = {
      {"", "blob"},
      {"\xff", "binary"},
      {"hello", "text"},
      {" \n {\"a\": [1, 2]}\r\n", "json"},
      {"[1,2]", "json"},
      {"{", "text"},
      {"{} x", "text"},
      {"42", "text"},
      {"\"s\"", "text"},
      {"null", "text"},
      {"[a note in brackets]", "text"},
      {"\xEF\xBB\xBF{}", "text"},  // a byte-order mark is not white space
      {"\xC2\xA0{}", "json"},      // a no-break space before is skipped
      {"{}\xC2\xA0", "text"},      // but only JSON white space may follow
      {nested_arrays(127), "json"},
      {nested_arrays(128), "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_kind(c.bytes).as_tag(), c.tag) << c.bytes;
}

// Ignores both the name and the bytes and returns a preset answer, so a test depends only on the
// position of each sniffer in the list. nullopt means that it leaves the decision to the next one.
struct FixedSniffer : Sniffer {
  std::optional<ArtifactKind> answer;
  explicit FixedSniffer(std::optional<ArtifactKind> a) : answer(std::move(a)) {}
  std::optional<ArtifactKind> sniff(std::string_view, std::string_view) const override {
    return answer;
  }
};

// The first sniffer passes, the second answers Source, and the third would say Image but comes too
// late. Reordering the list would therefore change the result.
TEST(Classify, FirstSnifferThatAnswersWinsElseTheBuiltInGuess) {
  std::vector<std::shared_ptr<const Sniffer>> sniffers = {
      std::make_shared<FixedSniffer>(std::nullopt),
      std::make_shared<FixedSniffer>(ArtifactKind(Fixed::Source)),
      std::make_shared<FixedSniffer>(ArtifactKind(Fixed::Image))};
  EXPECT_EQ(classify(sniffers, "a.rs", "x").fixed(), Fixed::Source);
  // With no answer from any sniffer the content decides, and "{}" is JSON.
  std::vector<std::shared_ptr<const Sniffer>> silent = {
      std::make_shared<FixedSniffer>(std::nullopt)};
  EXPECT_EQ(classify(silent, "a", "{}").fixed(), Fixed::Json);
  // Keeps what follows the last slash, or the whole string when there is none.
  EXPECT_EQ(file_name_of("dir/sub/a.txt"), "a.txt");
  EXPECT_EQ(file_name_of("a.txt"), "a.txt");
}

// Fixed kinds are written as a bare string and other kinds as an object with the single member
// "other".
TEST(ArtifactKindJson, WritesAndReadsFixedAndOtherKinds) {
  EXPECT_EQ(*json::to_text(ArtifactKind(Fixed::Json)), R"("json")");
  EXPECT_EQ(*json::to_text(ArtifactKind::other("markdown")), R"({"other":"markdown"})");
  // The object form matters for a name such as "text": written bare, it would read back as the
  // fixed kind. The empty name must survive the trip as well.
  for (const char* name : {"markdown", "", "text"}) {
    auto k = ArtifactKind::other(name);
    EXPECT_EQ(k.as_tag(), name);
    EXPECT_EQ(*json::from_text<ArtifactKind>(*json::to_text(k)), k);
  }
  // Both have the tag "text" yet are unequal, so as_tag is not enough to compare kinds.
  EXPECT_NE(ArtifactKind::other("text"), ArtifactKind(Fixed::Text));
  EXPECT_EQ(*json::from_text<ArtifactKind>(R"({"json":null})"), ArtifactKind(Fixed::Json));
  EXPECT_EQ(*json::from_text<ArtifactKind>(R"({"other":"pdf"})"), ArtifactKind::other("pdf"));
  EXPECT_EQ(json::from_text<ArtifactKind>(R"("Json")").error().message(),
            "unknown variant `Json`, expected one of `text`, `json`, `source`, `image`, `archive`, "
            "`binary`, `blob`, `other`");
  // A bare "other" lacks the name it needs, and a fixed kind accepts no payload except null. Two
  // kinds in one object are refused too.
  for (const char* bad : {R"("other")", "{}", R"({"text":null,"json":null})", R"({"other":1})",
                          R"({"json":1})", "1", "null", "[]"})
    EXPECT_FALSE(json::from_text<ArtifactKind>(bad)) << bad;
}

// The member "source" says which alternative follows, and that alternative's own members sit
// beside it, not in a nested object.
TEST(ProvenanceJson, WritesTheTagFirst) {
  EXPECT_EQ(*json::to_text(Provenance(Ingested{"a/b.txt"})),
            R"({"source":"ingested","path":"a/b.txt"})");
  EXPECT_EQ(*json::to_text(Provenance(Produced{InvocationId("i1")})),
            R"({"source":"produced","invocation":"i1"})");
  EXPECT_EQ(*json::to_text(Provenance(Captured{"o", "l"})),
            R"({"source":"captured","origin":"o","locator":"l"})");
  // Empty strings are legal values and must come back unchanged.
  for (const Provenance& p : {Provenance(Ingested{"x"}), Provenance(Produced{InvocationId("")}),
                              Provenance(Captured{"o", ""})})
    EXPECT_EQ(*json::from_text<Provenance>(*json::to_text(p)), p);
}

TEST(ProvenanceJson, ReadsWithTheReaderMessages) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  // The tag may stand anywhere in an object, and members foreign to the chosen alternative are
  // ignored, as "path" is for "produced". In array form the tag is the first element and is left
  // out of the reported length: ["captured","o"] counts as 1 of 2, and ["ingested"] as 0 of 1. An
  // empty array is reported like an empty object, as a missing tag.
  const Case cases[] = {
      {R"({"path":"p","source":"ingested"})", "ok"},
      {R"({"source":"produced","path":"p","invocation":"i","x":1})", "ok"},
      {R"({"source":"Ingested","path":"p"})",
       "unknown variant `Ingested`, expected one of `ingested`, `produced`, `captured`"},
      {R"({"source":"ingested ","path":"p"})",
       "unknown variant `ingested `, expected one of `ingested`, `produced`, `captured`"},
      {R"({"source":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"source":null})", "invalid type: null, expected variant identifier"},
      {R"({})", "missing field `source`"},
      {R"({"source":"captured"})", "missing field `origin`"},
      {R"({"source":"captured","origin":"o"})", "missing field `locator`"},
      {R"({"source":"ingested","source":"ingested","path":"p"})", "duplicate field `source`"},
      {R"({"source":"ingested","path":"p","path":"q"})", "duplicate field `path`"},
      {R"({"source":"ingested","path":null})", "invalid type: null, expected a string"},
      {R"({"source":"produced","invocation":3})", "invalid type: integer `3`, expected a string"},
      {R"(["captured","o","l"])", "ok"},
      {R"(["ingested"])",
       "invalid length 0, expected struct variant Provenance::Ingested with 1 element"},
      {R"(["captured","o"])",
       "invalid length 1, expected struct variant Provenance::Captured with 2 elements"},
      {R"(["ingested","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"([])", "missing field `source`"},
      {R"("ingested")",
       "invalid type: string \"ingested\", expected internally tagged enum Provenance"},
      {R"(null)", "invalid type: null, expected internally tagged enum Provenance"},
  };
  // Each text is read directly, then again by way of a parsed Value, and both routes must give the
  // same message.
  for (const auto& c : cases) {
    auto r = json::from_text<Provenance>(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.outcome) << c.text;
    auto v = json::from_value<Provenance>(*json::parse(c.text));
    // A parsed value keeps one of two repeated keys, so those cases read there.
    const std::string text(c.text);
    // Repeated keys are recognised by these two literal patterns. A new row that repeats another
    // key needs its own pattern here, or its Value check will expect an error that can no longer
    // arise.
    const bool repeats = text.find("\"source\":\"ingested\",\"source\"") != std::string::npos ||
                         text.find("\"path\":\"p\",\"path\"") != std::string::npos;
    if (!repeats) {
      EXPECT_EQ(v ? std::string("ok") : v.error().message(), c.outcome) << "value " << c.text;
    }
  }
  // Shows that array elements land in declared order: origin first, then locator.
  auto captured = json::from_text<Provenance>(R"(["captured","o","l"])");
  EXPECT_EQ(std::get<Captured>(*captured).locator, "l");
}

// Serves both as input and as expected output, so it must stay exactly in the form the writer
// produces. It holds values that are easily damaged: the largest 64-bit unsigned size, a fraction
// of a second with an offset other than UTC, and a meta object whose keys are not in alphabetical
// order.
constexpr const char* kArtifact =
    R"({"id":"abc","kind":{"other":"pdf"},"name":"r.pdf","size":18446744073709551615,"created_at":"2024-03-01T08:00:00.5-05:00","provenance":{"source":"produced","invocation":"i"},"meta":{"z":1,"path":"docs/r.pdf"}})";

// The id and the creation time are not spelled out here, so the checks look at the text around
// them instead of comparing the whole record.
TEST(ArtifactJson, NewRecordsWriteAllSevenMembers) {
  auto a = Artifact::create(ArtifactId::of_bytes("x"), Fixed::Text, "x.txt", 1, Ingested{"x.txt"});
  const std::string text = *json::to_text(a);
  EXPECT_NE(text.find(R"(","kind":"text","name":"x.txt","size":1,"created_at":")"),
            std::string::npos);
  // The ending "meta":null} is 12 characters long. It shows that an unset meta is written as null
  // and not left out.
  EXPECT_EQ(text.substr(text.size() - 12), R"("meta":null})");
  // The Z directly before provenance shows that a new record's time is written in UTC.
  EXPECT_NE(text.find(R"(Z","provenance")"), std::string::npos);
}

TEST(ArtifactJson, ReadsAndWritesBackUnchanged) {
  auto a = json::from_text<Artifact>(kArtifact);
  ASSERT_TRUE(a);
  EXPECT_EQ(*json::to_text(*a), kArtifact);
  // The detour through a Value must keep the size, the offset and the key order as well.
  EXPECT_EQ(*json::to_text(*json::from_value<Artifact>(*json::parse(kArtifact))), kArtifact);
  // Some input is normalised: "+00:00" is written as "Z", the unknown "extra" disappears, and the
  // absent meta comes back as null.
  auto zero = json::from_text<Artifact>(
      R"({"id":"a","kind":"text","name":"n","size":0,"created_at":"2024-01-01T00:00:00+00:00","provenance":{"source":"ingested","path":"p"},"extra":1})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(
      *json::to_text(*zero),
      R"({"id":"a","kind":"text","name":"n","size":0,"created_at":"2024-01-01T00:00:00Z","provenance":{"source":"ingested","path":"p"},"meta":null})");
}

TEST(ArtifactJson, ReadsWithTheReaderMessages) {
  // Shared tail for the rows that need a valid provenance, so that the error they report comes
  // from the member under test.
  const std::string prov = R"("provenance":{"source":"ingested","path":"p"})";
  struct Case {
    std::string text;
    const char* outcome;
  };
  // The first row lacks both name and provenance, and name is the one reported. A size must be a
  // whole number from 0 up, so -1 and 1.5 fail with different messages. As an array, six elements
  // suffice because meta has a default, while five do not. White space may follow the record, but
  // anything else counts as trailing characters.
  const Case cases[] = {
      {R"({"id":"a","kind":"text","size":1,"created_at":"2024-01-01T00:00:00Z"})",
       "missing field `name`"},
      {R"({"kind":"text","name":"n","size":1,"created_at":"2024-01-01T00:00:00Z",)" + prov + "}",
       "missing field `id`"},
      {R"({"id":"a","kind":"text","name":"n","size":1,"size":1,"created_at":"2024-01-01T00:00:00Z",)" +
           prov + "}",
       "duplicate field `size`"},
      {R"({"id":"a","kind":"text","name":"n","size":-1,"created_at":"2024-01-01T00:00:00Z",)" +
           prov + "}",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","kind":"text","name":"n","size":1.5,"created_at":"2024-01-01T00:00:00Z",)" +
           prov + "}",
       "invalid type: floating point `1.5`, expected u64"},
      {R"(["a","text","n",1,"2024-01-01T00:00:00Z",{"source":"ingested","path":"p"}])", "ok"},
      {R"(["a","text","n",1,"2024-01-01T00:00:00Z"])",
       "invalid length 5, expected struct Artifact with 7 elements"},
      {R"(["a","text","n",1,"2024-01-01T00:00:00Z",{"source":"ingested","path":"p"},null,1])",
       "trailing characters"},
      {std::string(kArtifact) + "\n ", "ok"},
      {std::string(kArtifact) + "[]", "trailing characters"},
      {"1", "invalid type: integer `1`, expected struct Artifact"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Artifact>(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.outcome) << c.text;
  }
  // The eight-element array from the table, read from a Value this time. The text reader stops at
  // the surplus element and calls it trailing characters; here the full length is known, so the
  // message names it.
  auto long_array = json::from_value<Artifact>(*json::parse(
      R"(["a","text","n",1,"2024-01-01T00:00:00Z",{"source":"ingested","path":"p"},null,1])"));
  EXPECT_EQ(long_array.error().message(), "invalid length 8, expected fewer elements in array");
  EXPECT_FALSE(json::from_text<std::vector<Artifact>>("{}"));
}

// Two artifacts share one request, and each entry must carry a reference to its own artifact.
TEST(ArtifactEntries, SummariseEachArtifactWithItsOwnReference) {
  auto a = *json::from_text<Artifact>(kArtifact);
  auto b = a;
  // With 16 characters this id is longer than the short form, which keeps the first 12:
  // "0123456789ab". The other id, "abc", is already shorter and stays whole.
  b.id = ArtifactId("0123456789abcdef");
  b.kind = Fixed::Image;
  // The path here is a number, not a string, so the second entry has no "path" member.
  b.meta = Value{{"path", 3}};
  resource::ResourceRef request;
  request.location = {"rt", "proj", "sess"};
  request.kind = resource::ResourceKind::Artifact;
  // Must not appear in the output, because each reference takes the id of its artifact. Location
  // and authority are passed on from the request.
  request.id = "ignored";
  request.authority = {resource::ResourceAuthority::Scope::Project, "route-1"};
  const std::vector<Artifact> list = {a, b};
  auto entries = artifact_entries(list, request);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(
      json::dump((*entries)[0]),
      R"({"id":"abc","short":"abc","name":"r.pdf","kind":"pdf","size":18446744073709551615,"path":"docs/r.pdf","ref":{"location":{"runtime":"rt","project":"proj","session":"sess"},"kind":"artifact","id":"abc","authority":{"scope":"project","route":"route-1"}}})");
  EXPECT_EQ(
      json::dump((*entries)[1]),
      R"({"id":"0123456789abcdef","short":"0123456789ab","name":"r.pdf","kind":"image","size":18446744073709551615,"ref":{"location":{"runtime":"rt","project":"proj","session":"sess"},"kind":"artifact","id":"0123456789abcdef","authority":{"scope":"project","route":"route-1"}}})");
  // A default authority is left out of the reference altogether.
  request.authority = {};
  auto chat = artifact_entries(std::span<const Artifact>(list).first(1), request);
  EXPECT_FALSE((*chat)[0]["ref"].contains("authority"));
  // No artifacts gives an empty list, not an error.
  EXPECT_TRUE(artifact_entries({}, request)->empty());
}

}  // namespace
