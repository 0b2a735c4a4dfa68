// Ids (random UUIDs, content addresses, short forms, JSON), CoreError texts, BLAKE3 and
// RFC 3339 date-times.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "vok_core/error.hpp"
#include "vok_core/error_format.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/time/date_time.hpp"

namespace {

namespace json = vok_core::json;
using namespace vok_core;
using time::DateTime;

// Pins down the exact texts that ids, errors, hashes and date-times turn into, and what their
// readers accept. Ids come from three sources: create, the hash of some bytes, or text read as it
// stands, which need not be a UUID. Hashes are compared with fixed vectors, in one call and
// through update and finalize_hex. Date-times go through format_rfc3339 and parse_rfc3339, whose
// results are compared as text, and millis_between measures between instants whatever their
// offsets.
TEST(Ids, MadeIdsAreDistinctVersion4Uuids) {
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const SessionId a = SessionId::create();
  const SessionId b = SessionId::create();
  EXPECT_NE(a, b);
  for (const auto& id : {a.str(), b.str(), ProjectId::create().str(), NoteId::create().str(),
                         InvocationId::create().str()})
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
}

// The cut counts hyphens too: 12 characters of the UUID are eight digits, a hyphen and three more
// digits.
TEST(Ids, ShortFormsCutSessionAndInvocationIdsAtEightAndArtifactIdsAtTwelve) {
  const std::string id = "9b2f5c1e-0a4d-4e8b-9c3f-7d6e5a4b3c2d";
  EXPECT_EQ(SessionId(id).short_form(), "9b2f5c1e");
  EXPECT_EQ(InvocationId(id).short_form(), "9b2f5c1e");
  EXPECT_EQ(ArtifactId(id).short_form(), "9b2f5c1e-0a4");
}

TEST(Ids, ContentAddressIsTheBlake3HexOfTheBytes) {
  // The BLAKE3 test vector of the empty input.
  EXPECT_EQ(ArtifactId::of_bytes("").str(),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const ArtifactId id = ArtifactId::of_bytes("abc");
  EXPECT_EQ(id.str(), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(id.short_form(), "6437b3ac3846");
}

// In the last case seven ASCII bytes come before a two-byte character at positions 7 and 8. A cut
// at 8 would split it, so the short form has 7 bytes.
TEST(Ids, ShortFormsOfReadIdsShorterThanTheCutAreWhole) {
  EXPECT_EQ(SessionId("abcde").short_form(), "abcde");
  EXPECT_EQ(SessionId("").short_form(), "");
  EXPECT_EQ(ArtifactId("0123456789").short_form(), "0123456789");
  // A cut inside a multi-byte character backs off to the character's start.
  EXPECT_EQ(SessionId("abcdefg\xC3\xA9xyz").short_form(), "abcdefg");
}

// Reading an id checks the JSON type, not the shape of the text, so even an empty string is
// accepted.
TEST(Ids, ReadFromJsonTextAndValues) {
  EXPECT_EQ(json::from_text<SessionId>(R"("")")->str(), "");
  EXPECT_EQ(json::from_value<ProjectId>(json::Value("p1"))->str(), "p1");
  auto bad = json::from_text<InvocationId>("42");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: integer `42`, expected a string");
  // The star unwraps the read's result, so the check is that the optional inside is empty: null is
  // a successful read of no id.
  EXPECT_FALSE(*json::from_text<std::optional<ProjectId>>("null"));
  EXPECT_EQ(*json::to_text(std::optional<ProjectId>()), "null");
  // One element of the wrong type fails the whole list; the good id before it is not returned.
  auto list = json::from_text<std::vector<ArtifactId>>(R"(["a",1])");
  ASSERT_FALSE(list);
  EXPECT_EQ(json::from_text<std::vector<ArtifactId>>("{}").error().message(),
            "invalid type: map, expected a sequence");
}

TEST(CoreError, ShowsItsMessageAlone) {
  EXPECT_EQ(CoreError::not_found("").message(), "not found: ");
  EXPECT_EQ(CoreError::invalid_input("bad").message(), "invalid input: bad");
  EXPECT_EQ(CoreError::denied("files.write", "outside the project").message(),
            "action `files.write` denied by policy: outside the project");
  // Wrapped in a CoreError the JSON error gains the "serialization error: " prefix; formatted by
  // itself, further down, it has none.
  EXPECT_EQ(CoreError(json::Error::syntax("trailing characters")).message(),
            "serialization error: trailing characters");
  EXPECT_EQ(fmt::format("{}", CoreError::not_found("x")), "not found: x");
  EXPECT_EQ(fmt::format("{}", json::Error::syntax("trailing characters")), "trailing characters");
}

TEST(Blake3, GivesTheOfficialTestVectorsOneShotAndStreamed) {
  // The BLAKE3 team's vectors: the input is the bytes 0, 1, ... 250, 0, 1, ... of the length.
  struct Case {
    std::size_t length;
    const char* hex;
  };
  // The lengths sit around BLAKE3's 1024-byte chunks: less than one, exactly one, one byte past
  // four, and exactly one hundred.
  const Case cases[] = {
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  for (const auto& c : cases) {
    std::string data(c.length, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    EXPECT_EQ(hash::blake3_hex(data), c.hex) << c.length;
    hash::Blake3 h;  // in pieces that do not line up with BLAKE3's 1024-byte chunks
    // For 4097 bytes this gives four pieces of 999 and one of 101; substr shortens the last piece
    // by itself.
    for (std::size_t i = 0; i < data.size(); i += 999)
      h.update(std::string_view(data).substr(i, 999));
    EXPECT_EQ(h.finalize_hex(), c.hex) << c.length;
  }
}

TEST(DateTime, WritesRfc3339WithTrimmedFractionAndOffset) {
  struct Case {
    std::int64_t unix_nanos;
    std::int32_t offset;
    const char* text;
  };
  // The offset moves the written clock but not the instant: 0 at -05:00 is 19:00 of the day
  // before. Negative times round down to a whole second and the fraction counts forward, so -1 ns
  // is 23:59:59.999999999.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1'500'000'000, 0, "1970-01-01T00:00:01.5Z"},
      {120'000'000, 0, "1970-01-01T00:00:00.12Z"},
      {1, 0, "1970-01-01T00:00:00.000000001Z"},
      {0, -5 * 3600, "1969-12-31T19:00:00-05:00"},
      {0, 2 * 3600 + 30 * 60, "1970-01-01T02:30:00+02:30"},
      {-1'000'000'000, 0, "1969-12-31T23:59:59Z"},
      {-1, 0, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(*time::format_rfc3339(DateTime::from_unix_nanos(c.unix_nanos, c.offset)), c.text);
  // Set through the seconds field because this instant in nanoseconds, about 2.5e20, does not fit
  // in 64 bits.
  DateTime last;
  last.unix_seconds = 253402300799;
  EXPECT_EQ(*time::format_rfc3339(last), "9999-12-31T23:59:59Z");
}

// The two years are each one second outside 0000 to 9999. The offsets fail because the format has
// no hour 24 and no place for seconds: 3601 is one hour and one second.
TEST(DateTime, RefusesToWriteWhatRfc3339CannotHold) {
  struct Case {
    DateTime t;
    const char* message;
  };
  DateTime year10000;
  year10000.unix_seconds = 253402300800;
  DateTime before_year0;
  before_year0.unix_seconds = -62167219201;
  DateTime big_offset;
  big_offset.offset_seconds = 24 * 3600;
  DateTime second_offset;
  second_offset.offset_seconds = 3601;
  const Case cases[] = {
      {year10000, "The year component cannot be formatted into the requested format."},
      {before_year0, "The year component cannot be formatted into the requested format."},
      {big_offset, "The offset_hour component cannot be formatted into the requested format."},
      {second_offset, "The offset_second component cannot be formatted into the requested format."},
  };
  for (const auto& c : cases) {
    auto r = time::format_rfc3339(c.t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(DateTime, ReadsRfc3339KeepingTheOffset) {
  const char* round_trip[] = {"2024-02-29T12:34:56Z", "2024-02-29T12:34:56.123456789-05:00",
                              "1999-12-31T23:59:59.5+14:00", "0000-01-01T00:00:00Z"};
  // These texts are already in the form the writer gives, so they must come back unchanged. The
  // two below are normalised: +00:00 becomes Z, lower-case letters become capitals, and the tenth
  // fraction digit is dropped.
  for (const char* t : round_trip) EXPECT_EQ(*time::format_rfc3339(*time::parse_rfc3339(t)), t);
  EXPECT_EQ(*time::format_rfc3339(*time::parse_rfc3339("2024-01-01T00:00:00+00:00")),
            "2024-01-01T00:00:00Z");
  EXPECT_EQ(*time::format_rfc3339(*time::parse_rfc3339("2024-01-01t00:00:00.1234567891z")),
            "2024-01-01T00:00:00.123456789Z");
  // Each text breaks one rule: no offset, no time, 29 February outside a leap year, hour 24,
  // offset hour 24, a point without digits, a space for the T, and text after the end.
  for (const char* bad : {"2024-01-01T00:00:00", "2024-01-01", "2023-02-29T00:00:00Z",
                          "2024-01-01T24:00:00Z", "2024-01-01T00:00:00+24:00",
                          "2024-01-01T00:00:00.Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00Zx"})
    EXPECT_FALSE(time::parse_rfc3339(bad)) << bad;
}

// Differences of 1.5, -1.5 and 0.999 ms give 1, -1 and 0; rounding down would make the second one
// -2.
TEST(DateTime, MillisBetweenTruncatesTowardZeroAcrossOffsets) {
  const DateTime a = DateTime::from_unix_nanos(1'000'000'000);
  EXPECT_EQ(time::millis_between(a, DateTime::from_unix_nanos(1'001'500'000)), 1);
  EXPECT_EQ(time::millis_between(a, DateTime::from_unix_nanos(998'500'000)), -1);
  EXPECT_EQ(time::millis_between(a, DateTime::from_unix_nanos(1'000'999'000)), 0);
  // 10:00 at +02:00 is 08:00 UTC, so the second time is one hour later although its clock reads
  // earlier.
  const DateTime b = *time::parse_rfc3339("2024-01-01T10:00:00+02:00");
  const DateTime c = *time::parse_rfc3339("2024-01-01T09:00:00Z");
  EXPECT_EQ(time::millis_between(b, c), 3'600'000);
}

}  // namespace
