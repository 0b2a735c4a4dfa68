// The kept forms of large records: every form equals the one a new pass computes, whatever was
// kept before (a record of the same size that differs in one byte, a text that differs in one
// letter, a text that is not canonical); a form asked again is taken from what was kept, not
// computed again; forgetting starts again as a new process would.
#include "vok_design/encoding/record_forms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vok_core/hash.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_net/base64.hpp"

namespace {

namespace enc = vok_design::encoding;

std::string record(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
  return bytes;
}

TEST(RecordForms, EveryFormIsTheOneANewPassComputes) {
  enc::forget_record_forms();
  // Below and above the size from which forms are kept, and lengths of each remainder by 3.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{100}, enc::kKeptFormFrom - 1,
        enc::kKeptFormFrom, enc::kKeptFormFrom + 1, std::size_t{200'002}}) {
    SCOPED_TRACE(size);
    const std::string bytes = record(size, 'a');
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(enc::hash(bytes), vok_core::hash::sha256_hex(bytes));
      const std::string text = enc::stored_text(bytes);
      EXPECT_EQ(text, vok_net::base64(bytes));
      EXPECT_EQ(enc::bytes_of_stored_text(text), bytes);
      EXPECT_EQ(vok_design::core_source::decode_stored(text), bytes);
    }
  }
}

TEST(RecordForms, AKeptRecordAnswersForNoOther) {
  enc::forget_record_forms();
  const std::string kept = record(60'000, 'k');
  const std::string kept_text = enc::stored_text(kept);
  (void)enc::hash(kept);

  // The same size, one byte changed at the end, at the start and in the middle.
  for (const std::size_t at : {kept.size() - 1, std::size_t{0}, kept.size() / 2}) {
    SCOPED_TRACE(at);
    std::string other = kept;
    other[at] = static_cast<char>(other[at] ^ 1);
    EXPECT_EQ(enc::hash(other), vok_core::hash::sha256_hex(other));
    EXPECT_EQ(enc::stored_text(other), vok_net::base64(other));
    std::string text = kept_text;
    text[at * 4 / 3] = text[at * 4 / 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(enc::bytes_of_stored_text(text), vok_net::base64_decode(text));
  }
  // The last group of a kept text with bits after the last byte: not canonical, refused.
  const std::string odd = record(60'001, 'o');
  std::string text = enc::stored_text(odd);
  ASSERT_EQ(text.substr(text.size() - 2), "==");
  text[text.size() - 3] = static_cast<char>(text[text.size() - 3] + 1);
  ASSERT_TRUE(vok_net::base64_decode(text).has_value());
  EXPECT_EQ(enc::bytes_of_stored_text(text), std::nullopt);
  EXPECT_EQ(enc::bytes_of_stored_text("not base64 at all, and long enough" + kept_text),
            std::nullopt);
  // The kept ones still answer as before.
  EXPECT_EQ(enc::bytes_of_stored_text(kept_text), kept);
  EXPECT_EQ(enc::hash(kept), vok_core::hash::sha256_hex(kept));
}

TEST(RecordForms, AFormAskedAgainIsTakenFromTheKeptRecord) {
  enc::forget_record_forms();
  const std::string journal = record(100'000, 'j');
  const std::string next = record(101'000, 'n');
  const enc::RecordPasses began = enc::record_passes();
  // A record written as text, then read back and digested, twice over.
  const std::string text = enc::stored_text(journal);
  for (int again = 0; again < 2; ++again) {
    EXPECT_EQ(enc::bytes_of_stored_text(text), journal);
    EXPECT_EQ(enc::hash(journal), vok_core::hash::sha256_hex(journal));
    EXPECT_EQ(enc::stored_text(journal), text);
  }
  // The next record read from its text: its text is then the one kept.
  const std::string next_text = vok_net::base64(next);
  EXPECT_EQ(enc::bytes_of_stored_text(next_text), next);
  EXPECT_EQ(enc::stored_text(next), next_text);
  enc::RecordPasses made = enc::record_passes();
  EXPECT_EQ(made.encodings - began.encodings, 1u);
  EXPECT_EQ(made.decodings - began.decodings, 1u);
  EXPECT_EQ(made.digests - began.digests, 1u);

  // Small records are computed every time and never counted.
  const std::string small = record(100, 's');
  for (int again = 0; again < 3; ++again)
    EXPECT_EQ(enc::bytes_of_stored_text(enc::stored_text(small)), small);
  EXPECT_EQ(enc::record_passes().encodings, made.encodings);

  // A new process computes them again.
  enc::forget_record_forms();
  EXPECT_EQ(enc::bytes_of_stored_text(text), journal);
  EXPECT_EQ(enc::record_passes().decodings - made.decodings, 1u);
}

TEST(RecordForms, OnlyAFewRecordsAreKept) {
  enc::forget_record_forms();
  std::vector<std::string> records;
  for (char seed = 'a'; seed < 'a' + 6; ++seed) records.push_back(record(50'000, seed));
  for (const auto& r : records) (void)enc::hash(r);
  const enc::RecordPasses before = enc::record_passes();
  // The latest four are kept; the two before them are digested again.
  for (std::size_t i = records.size(); i-- > 0;) (void)enc::hash(records[i]);
  EXPECT_EQ(enc::record_passes().digests - before.digests, 2u);
  // A record past the bytes kept in all is never kept.
  const std::string huge = record(9'000'000, 'h');
  const enc::RecordPasses again = enc::record_passes();
  EXPECT_EQ(enc::hash(huge), enc::hash(huge));
  EXPECT_EQ(enc::record_passes().digests - again.digests, 2u);
}

}  // namespace
