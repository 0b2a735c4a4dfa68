// The activation records as stored: the written forms of an activation with and without a
// webhook connection, the readers' refusals and the array forms; and the activation digest,
// pinned against the BLAKE3 of the compact text written out by hand here.
#include <string>

#include <gtest/gtest.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/activation.hpp"

namespace vok_orchestrate::testing {
namespace {

namespace json = vok_core::json;
using automation::Activation;
using automation::ActivationPhase;
using automation::PreparedActivation;
using automation::WebhookSnapshot;

// The shared starting record: no webhook, empty maps. The expected texts below spell out these
// exact values, so changing one here means changing `kPlainText` and the array form too. The
// `v2:d` digest is just stored text and is not what `computed_digest` returns for this record.
Activation plain() {
  return Activation{.id = "ag-1",
                    .automation = "a-1",
                    .revision = 3,
                    .digest = "v2:d",
                    .phase = ActivationPhase::active,
                    .created_ms = 5};
}

WebhookSnapshot snapshot() {
  return WebhookSnapshot{.endpoint = "wh-1",
                         .connection = "c-1",
                         .account = "acct",
                         .url = "https://hooks.example/webhooks/v1/wh-1",
                         .max_per_hour = 60};
}

// Compared byte for byte with the writer's output, so key order and the absence of spaces are part
// of the expectation.
constexpr std::string_view kPlainText =
    R"({"webhook":null,"id":"ag-1","automation":"a-1","revision":3,"digest":"v2:d",)"
    R"("selections":{},"agents":{},"descriptors":{},"phase":"active","created_ms":5})";
// Serves twice: as the `webhook` member of a written activation and as the last element of the
// hashed text. The snapshot must therefore have the same compact form in both places.
constexpr std::string_view kSnapshotText =
    R"({"endpoint":"wh-1","connection":"c-1","account":"acct",)"
    R"("url":"https://hooks.example/webhooks/v1/wh-1","max_per_hour":60})";

// Gives the error message, or `(read)` when the text was accepted. A check for "not `(read)`" thus
// demands a refusal without fixing its wording.
template <class T>
std::string read_error(std::string_view text) {
  auto got = json::from_text<T>(text);
  return got ? std::string("(read)") : got.error().message();
}

TEST(ActivationRecords, AnActivationIsWrittenWithItsWebhookFirstAndNullWithoutOne) {
  EXPECT_EQ(VOK_MUST(json::to_text(plain())), kPlainText);
  Activation hooked = plain();
  hooked.webhook = snapshot();
  const std::string text = VOK_MUST(json::to_text(hooked));
  // The prefix cut from `kPlainText` is 15 characters, `{"webhook":null`, so the remainder starts
  // at the comma before `"id"` and follows the snapshot directly.
  EXPECT_EQ(text,
            std::string(R"({"webhook":)") + std::string(kSnapshotText) +
                std::string(kPlainText.substr(std::string_view(R"({"webhook":null)").size())));
  EXPECT_EQ(VOK_MUST(json::from_text<Activation>(text)).webhook, snapshot());

  // Read back: without the key, with null, in any order, with a key it does not know.
  const std::string without = R"({"id":"ag-1","automation":"a-1","revision":3,"digest":"v2:d",)"
                              R"("selections":{},"agents":{},"descriptors":{},"phase":"active",)"
                              R"("created_ms":5,"later":true})";
  // Writing the record again shows what was kept: the missing webhook comes back as `null` and the
  // unknown `later` key is gone.
  const Activation read = VOK_MUST(json::from_text<Activation>(without));
  EXPECT_EQ(VOK_MUST(json::to_text(read)), kPlainText);
  EXPECT_EQ(VOK_MUST(json::to_text(VOK_MUST(json::from_text<Activation>(kPlainText)))), kPlainText);
  // The array of the ten values, the webhook first.
  const std::string array = R"([null,"ag-1","a-1",3,"v2:d",{},{},{},"active",5])";
  // Array elements have no names, so position alone decides the field. The order is that of the
  // written keys, and a missing webhook still needs its `null`.
  EXPECT_EQ(VOK_MUST(json::to_text(VOK_MUST(json::from_text<Activation>(array)))), kPlainText);
}

TEST(ActivationRecords, TheReadersRefuseWhatIsNotTheirRecord) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each text departs from a readable activation in one way. A repeated key is refused even though
  // the two ids differ, so neither the first nor the last wins. An error inside the webhook
  // surfaces with the inner field's name alone, here `connection`.
  const Case activations[] = {
      {R"({"webhook":null,"id":"ag-1","automation":"a-1","revision":3,"digest":"v2:d",)"
       R"("selections":{},"agents":{},"descriptors":{},"phase":"active"})",
       "missing field `created_ms`"},
      {R"({"id":"ag-1","id":"ag-2","automation":"a-1","revision":3,"digest":"v2:d",)"
       R"("selections":{},"agents":{},"descriptors":{},"phase":"active","created_ms":5})",
       "duplicate field `id`"},
      {R"([null,"ag-1","a-1",3,"v2:d",{},{},{},"active"])",
       "invalid length 9, expected struct Activation with 10 elements"},
      {R"({"webhook":{"endpoint":"wh-1"},"id":"ag-1","automation":"a-1","revision":3,)"
       R"("digest":"v2:d","selections":{},"agents":{},"descriptors":{},"phase":"active",)"
       R"("created_ms":5})",
       "missing field `connection`"},
      {R"({"id":"ag-1","automation":"a-1","revision":-3,"digest":"v2:d","selections":{},)"
       R"("agents":{},"descriptors":{},"phase":"active","created_ms":5})",
       "invalid value: integer `-3`, expected u64"},
  };
  for (const Case& c : activations) EXPECT_EQ(read_error<Activation>(c.text), c.message) << c.text;

  // A phase is one of three names, as a text or a one-member object.
  EXPECT_EQ(VOK_MUST(json::from_text<ActivationPhase>(R"("revoked")")), ActivationPhase::revoked);
  EXPECT_EQ(VOK_MUST(json::from_text<ActivationPhase>(R"({"active":null})")),
            ActivationPhase::active);
  EXPECT_EQ(read_error<ActivationPhase>(R"("paused")"),
            "unknown variant `paused`, expected one of `prepared`, `active`, `revoked`");

  // The stored form: both keys required, or the array of the two.
  const std::string value(kPlainText);
  // The activation's text is spliced in unquoted, so `value` is a nested object, not a string
  // holding JSON.
  const PreparedActivation stored =
      VOK_MUST(json::from_text<PreparedActivation>("[" + value + R"(,{}])"));
  // Read from an array but written with keys: both input forms end in the same stored text, with
  // `value` first.
  EXPECT_EQ(VOK_MUST(json::to_text(stored)), R"({"value":)" + value + R"(,"observed":{}})");
  EXPECT_EQ(read_error<PreparedActivation>(R"({"value":)" + value + "}"),
            "missing field `observed`");
  EXPECT_EQ(read_error<PreparedActivation>("[" + value + "]"),
            "invalid length 1, expected struct PreparedActivation with 2 elements");
  // These last three fix only that the reader refuses: an element too many, an `observed` that is
  // an array instead of an object, and a bare string.
  EXPECT_NE(read_error<PreparedActivation>("[" + value + ",{},{}]"), "(read)");
  EXPECT_NE(read_error<PreparedActivation>(R"({"value":)" + value + R"(,"observed":[]})"),
            "(read)");
  EXPECT_NE(read_error<PreparedActivation>(R"("ag-1")"), "(read)");
}

TEST(ActivationRecords, TheDigestHashesTheRevisionDigestTheFrozenMapsAndTheWebhookOrNull) {
  // The hashed text is a compact array of five elements: the revision digest passed by the caller,
  // three maps, then the webhook. `null` holds the last place when there is none. The `v2:` prefix
  // is added after hashing and is not part of the input.
  const std::string without = "v2:" + vok_core::hash::blake3_hex(R"(["v1:r",{},{},{},null])");
  EXPECT_EQ(VOK_MUST(plain().computed_digest("v1:r")), without);

  Activation hooked = plain();
  hooked.webhook = snapshot();
  const std::string with =
      "v2:" + vok_core::hash::blake3_hex(R"(["v1:r",{},{},{},)" + std::string(kSnapshotText) + "]");
  EXPECT_EQ(VOK_MUST(hooked.computed_digest("v1:r")), with);
  EXPECT_NE(with, without);
  // Three characters of `v2:` plus 64 hex digits for a 32-byte hash.
  EXPECT_EQ(with.size(), 67U);

  // What it leaves out: the id, automation, revision number, phase and time.
  Activation other = hooked;
  // All five are changed at once on a hooked copy. Adding any of them to the hashed text would
  // alter the result and fail the comparison with `with`.
  other.id = "ag-2";
  other.automation = "a-2";
  other.revision = 9;
  other.phase = ActivationPhase::revoked;
  other.created_ms = 77;
  EXPECT_EQ(VOK_MUST(other.computed_digest("v1:r")), with);
  // Each field of the snapshot enters it.
  for (auto change :
       {+[](WebhookSnapshot& s) { s.endpoint = "wh-2"; },
        +[](WebhookSnapshot& s) { s.connection = "c-2"; },
        +[](WebhookSnapshot& s) { s.account = "other"; }, +[](WebhookSnapshot& s) { s.url += "x"; },
        +[](WebhookSnapshot& s) { s.max_per_hour = 61; }}) {
    // A fresh copy each round, so one changed field alone must move the digest. The unary plus
    // above turns each lambda into a plain function pointer, which gives the list a single element
    // type.
    Activation moved = hooked;
    change(*moved.webhook);
    EXPECT_NE(VOK_MUST(moved.computed_digest("v1:r")), with);
  }
  // Maps enter in key order, whatever order they were filled in.
  Activation ab = plain();
  // Filled in reverse key order here and in key order in `ba`, so a digest that followed insertion
  // order would differ between the two.
  ab.selections.emplace("b", automation::FrozenSelection{.model = "m-b"});
  ab.selections.emplace("a", automation::FrozenSelection{.model = "m-a"});
  Activation ba = plain();
  ba.selections.emplace("a", automation::FrozenSelection{.model = "m-a"});
  ba.selections.emplace("b", automation::FrozenSelection{.model = "m-b"});
  EXPECT_EQ(VOK_MUST(ab.computed_digest("v1:r")), VOK_MUST(ba.computed_digest("v1:r")));
  const std::string selections = VOK_MUST(json::to_text(ab.selections));
  // Equal digests alone would not show what was hashed. This places the selections second, right
  // after the revision digest, in the same text the JSON writer produces for them.
  EXPECT_EQ(VOK_MUST(ab.computed_digest("v1:r")),
            "v2:" + vok_core::hash::blake3_hex(R"(["v1:r",)" + selections + ",{},{},null]"));
  // The quotes are part of the search, so `"a"` finds the key and not the end of `"m-a"`. This
  // pins the order as ascending, not merely the same for both maps.
  EXPECT_LT(selections.find(R"("a")"), selections.find(R"("b")"));
}

}  // namespace
}  // namespace vok_orchestrate::testing
