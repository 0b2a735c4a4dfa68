// The run guard's records: effects, their quota reservations and the internal-read counter,
// their JSON forms, the call identity and digest (checked against the b3sum program) and the
// quota keys runs share.
#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/automation/effect.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_orchestrate::automation {
namespace {

using testing::compact;
using testing::from_json;
using testing::text_error;
using testing::value_error;
namespace json = vok_core::json;

Effect sample_effect() {
  return Effect{
      .run = "ar-1",
      .invocation = "i-1",
      .project = "x-1",
      .action = "files.write",
      .digest = std::string(64, 'a'),
      .risk = vok_core::RiskTier::Mutate,
      .phase = EffectPhase::running,
      .at_ms = 1'767'600'000'000,
      .quotas = {
          {.key = "automation:k", .start = 1'767'600'000'000, .window_ms = 60000},
          {.key = "automation:all-calls", .start = 1'767'600'000'000, .window_ms = 3600000}}};
}

constexpr std::string_view kSampleText =
    R"({"run":"ar-1","invocation":"i-1","project":"x-1","action":"files.write","digest":")"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    R"(","risk":"mutate","phase":"running","at_ms":1767600000000,"quotas":[)"
    R"({"key":"automation:k","start":1767600000000,"window_ms":60000},)"
    R"({"key":"automation:all-calls","start":1767600000000,"window_ms":3600000}]})";

TEST(EffectRecords, AreWrittenWithEveryFieldInOrderAndReadBack) {
  EXPECT_EQ(compact(sample_effect()), kSampleText);
  EXPECT_EQ(VOK_MUST(from_json<Effect>(kSampleText)), sample_effect());
  EXPECT_EQ(compact(MetaCalls{}), R"({"calls":0})");
  // An unknown key is dropped; the array form holds the values in order.
  std::string extra(kSampleText);
  extra.insert(1, R"("note":[1],)");
  EXPECT_EQ(VOK_MUST(from_json<Effect>(extra)), sample_effect());
  EXPECT_EQ(VOK_MUST(from_json<MetaCalls>("[7]")).calls, 7u);
  EXPECT_EQ(VOK_MUST(from_json<QuotaReservation>(R"(["k",1,2])")),
            (QuotaReservation{.key = "k", .start = 1, .window_ms = 2}));
  // A phase reads from its name or from a one-key object.
  EXPECT_EQ(VOK_MUST(from_json<EffectPhase>(R"({"abandoned":null})")), EffectPhase::abandoned);
  for (const auto phase : {EffectPhase::prepared, EffectPhase::running, EffectPhase::confirmed,
                           EffectPhase::uncertain, EffectPhase::abandoned})
    EXPECT_EQ(VOK_MUST(from_json<EffectPhase>(compact(phase))), phase);
}

TEST(EffectRecords, RefuseWithTheReadersMessages) {
  std::string without_quotas(kSampleText);
  without_quotas.erase(without_quotas.find(R"(,"quotas")"));
  without_quotas += "}";
  std::string phase_unknown(kSampleText);
  phase_unknown.replace(phase_unknown.find("running"), 7, "settled");
  std::string twice(kSampleText);
  twice.insert(1, R"("run":"ar-2",)");
  EXPECT_EQ(value_error<Effect>(without_quotas), "missing field `quotas`");
  EXPECT_EQ(value_error<Effect>(phase_unknown),
            "unknown variant `settled`, expected one of `prepared`, `running`, `confirmed`, "
            "`uncertain`, `abandoned`");
  EXPECT_EQ(text_error<Effect>(twice), "duplicate field `run`");
  EXPECT_EQ(value_error<MetaCalls>("{}"), "missing field `calls`");
  EXPECT_EQ(value_error<MetaCalls>("[]"),
            "invalid length 0, expected struct MetaCalls with 1 element");
  EXPECT_EQ(value_error<QuotaReservation>(R"(["k",1])"),
            "invalid length 2, expected struct QuotaReservation with 3 elements");
  EXPECT_EQ(value_error<Effect>(R"(["r","i","p","a","d","read","prepared",1])"),
            "invalid length 8, expected struct Effect with 9 elements");
  EXPECT_FALSE(from_json<MetaCalls>("[1,2]"));
}

TEST(EffectIdentity, IsTheHashOfRunSlashInvocation) {
  const std::string id = authority::identity("r1", "i1");
  EXPECT_EQ(id, "ae-" + testing::digest_by("b3sum", "r1/i1"));
  EXPECT_EQ(id.size(), 67u);
  EXPECT_NE(authority::identity("r1/i", "1"), authority::identity("r1", "i1/"));
}

TEST(CallDigest, CoversActionInputAndRiskInStoredMemberOrder) {
  const auto ab = VOK_MUST(json::from_text<json::Value>(R"({"a":1,"b":"é"})"));
  const auto ba = VOK_MUST(json::from_text<json::Value>(R"({"b":"é","a":1})"));
  const auto digest = [](const json::Value& input, vok_core::RiskTier risk) {
    return VOK_MUST(authority::digest("files.write", input, risk));
  };
  EXPECT_EQ(digest(ab, vok_core::RiskTier::Mutate),
            testing::digest_by("b3sum", R"(["files.write",{"a":1,"b":"é"},"mutate"])"));
  EXPECT_NE(digest(ab, vok_core::RiskTier::Mutate), digest(ba, vok_core::RiskTier::Mutate));
  EXPECT_NE(digest(ab, vok_core::RiskTier::Mutate), digest(ab, vok_core::RiskTier::Observe));
  vok_core::Invocation call =
      vok_core::Invocation::create("files.write", vok_core::RiskTier::Mutate, ab);
  EXPECT_EQ(VOK_MUST(authority::digest(call)), digest(ab, vok_core::RiskTier::Mutate));
}

TEST(ActionQuotaKey, IsSharedByEqualWindowsOnly) {
  EXPECT_EQ(authority::action_quota_key("files.write", 3600000),
            "automation:" + testing::digest_by("b3sum", R"(["v1","files.write",3600000])"));
  EXPECT_EQ(authority::action_quota_key("files.write", 3600000),
            authority::action_quota_key("files.write", 3600000));
  EXPECT_NE(authority::action_quota_key("files.write", 3600000),
            authority::action_quota_key("files.write", 60000));
  EXPECT_EQ(authority::window_start(1'767'603'599'999, 3600000), 1'767'600'000'000u);
  EXPECT_EQ(authority::window_start(1'767'603'600'000, 3600000), 1'767'603'600'000u);
}

TEST(MetaCallsCounter, CountsZeroWithoutARecordAndFailsOnADamagedOne) {
  vok_test::TempDir dir;
  const vok_store::Store store = vok_test::open_store(dir.path());
  const auto got = store.records().transact(
      "p", [&](vok_store::records::RecordTransaction& tx) -> Result<std::uint64_t> {
        const std::uint64_t none = VOK_TRY(authority::meta_calls(tx, "ar-1"));
        EXPECT_EQ(none, 0u);
        VOK_TRY(authority::put_meta_calls(tx, "ar-1", 4));
        return authority::meta_calls(tx, "ar-1");
      });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 4u);
  const auto damaged = store.records().transact(
      "p", [&](vok_store::records::RecordTransaction& tx) -> Result<std::uint64_t> {
        VOK_TRY(tx.put_record(kMetaCallsKind, "ar-2", json::Value{{"calls", "many"}}));
        return authority::meta_calls(tx, "ar-2");
      });
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().get<OrchError::Json>());
}

}  // namespace
}  // namespace vok_orchestrate::automation
