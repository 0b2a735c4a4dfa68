// Saved automations: definitions, revisions with their digests (checked against the b3sum
// program) and input check, start and save receipts, and canvas layouts, each in its exact
// bytes and through the store.
#include <gtest/gtest.h>

#include "automation_fixture.hpp"
#include "read_helpers.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/layout.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/automation/start.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_orchestrate::automation {
namespace {

using testing::compact;
using testing::from_json;
using testing::sample_draft;
using testing::text_error;
using testing::value_error;
using vok_store::records::RecordTransaction;
namespace json = vok_core::json;

// The one project these tests work in: in_tx opens its transactions on it and definition() names
// it, so a saved definition belongs to the project it is read from.
constexpr std::string_view kProject = "p";

// A definition with each optional part unset, so its JSON shows how absence is written. The id is
// the same "a-1" that revision_of uses, which lets the two be stored together, and the two times
// differ so that swapping them would change the text.
Definition definition(std::uint64_t revision) {
  return {.id = "a-1",
          .project = std::string(kProject),
          .revision = revision,
          .enabled = false,
          .active_revision = std::nullopt,
          .schedule = std::nullopt,
          .webhook = std::nullopt,
          .activation = std::nullopt,
          .created_ms = 10,
          .updated_ms = 20};
}

// Builds a revision of "a-1" whose digest matches its content. The digest is a plain field, not
// kept up to date: a test that changes `draft` or `legacy` afterwards holds a stale one unless it
// computes it again.
Revision revision_of(Draft draft, std::uint64_t number, std::optional<LegacyPolicies> legacy = {}) {
  Revision r{.legacy = std::move(legacy),
             .automation = "a-1",
             .number = number,
             .digest = {},
             .draft = std::move(draft),
             .created_ms = 30};
  // Taken last, since computed_digest reads the draft and, when present, the policies; both must
  // be in place first.
  r.digest = VOK_MUST(r.computed_digest());
  return r;
}

// Policies for an adopted revision. The two std::nullopt fields and the empty `rules` are set out
// on purpose: they enter the digest as null and [], so their written form is as binding as that of
// the filled fields.
LegacyPolicies policies() {
  return {.schedule = "s-0000abcd",
          .source_version = 3,
          .source_digest = "v1:" + std::string(64, 'c'),
          .step = "legacy-work",
          .after = {"t-1"},
          .budget = std::nullopt,
          .rules = {},
          .work = std::nullopt,
          .report_to = "c-1",
          .max_attempts = 3,
          .retry_delay_ms = 300'000};
}

// Runs `f` in one transaction of the project and gives its result.
template <class F>
auto in_tx(const vok_store::Store& store, F&& f) {
  // The result type comes from `f`. A lambda that returns both `{}` and std::unexpected therefore
  // has to spell out its return type, as the ones below do with `-> Status`.
  return store.records().transact(kProject, std::forward<F>(f));
}

TEST(AutomationDefinition, WritesTenKeysWithNullsAndReadsBothForms) {
  const std::string golden =
      R"({"id":"a-1","project":"p","revision":2,"enabled":false,"active_revision":null,)"
      R"("schedule":null,"webhook":null,"activation":null,"created_ms":10,"updated_ms":20})";
  EXPECT_EQ(compact(definition(2)), golden);
  // The five optional keys are left out and read as unset, while the unknown key "x" is ignored.
  EXPECT_EQ(
      VOK_MUST(from_json<Definition>(
          R"({"id":"a-1","project":"p","revision":2,"enabled":false,"created_ms":10,"updated_ms":20,"x":1})")),
      definition(2));
  // The array form goes by position, in the order the keys are written.
  EXPECT_EQ(VOK_MUST(from_json<Definition>(R"(["a-1","p",2,false,null,null,null,null,10,20])")),
            definition(2));
  // Unlike a left-out key, a short array is refused: 9 elements fail even though the optional
  // places are all filled with null.
  EXPECT_EQ(value_error<Definition>(R"(["a-1","p",2,false,null,null,null,null,10])"),
            "invalid length 9, expected struct Definition with 10 elements");
  // Only the optional fields may be missing. `enabled` is a plain bool and gets no default of
  // false.
  EXPECT_EQ(value_error<Definition>(
                R"({"id":"a","project":"p","revision":1,"created_ms":1,"updated_ms":1})"),
            "missing field `enabled`");
  EXPECT_EQ(value_error<Definition>("1"), "invalid type: integer `1`, expected struct Definition");
  // Position 1 is just after the opening brace, so the added id comes first and the golden text's
  // own id is the repeat that is refused.
  EXPECT_EQ(text_error<Definition>(std::string(golden).insert(1, R"("id":"b",)")),
            "duplicate field `id`");
}

TEST(AutomationRevision, DigestsItsDraftOrItsDraftWithPolicies) {
  const Draft draft = sample_draft();
  const Revision plain = revision_of(draft, 1);
  // Without policies the revision's digest is the draft's own, so the two can be compared
  // directly.
  EXPECT_EQ(plain.digest, VOK_MUST(draft.digest()));
  EXPECT_EQ(plain.digest, "v1:" + testing::digest_by("b3sum", compact(draft)));
  const Revision adopted = revision_of(draft, 1, policies());
  // 67 is the three characters of the "v2:" prefix plus 64 hex digits.
  EXPECT_EQ(adopted.digest.size(), 67u);
  // With policies the hash covers a two-element JSON array, the draft first. The other prefix
  // keeps such a digest from ever equaling one taken over a draft alone.
  EXPECT_EQ(adopted.digest, "v2:" + testing::digest_by("b3sum", "[" + compact(draft) + "," +
                                                                    compact(policies()) + "]"));
  EXPECT_EQ(compact(policies()),
            R"({"schedule":"s-0000abcd","source_version":3,"source_digest":"v1:)" +
                std::string(64, 'c') +
                R"(","step":"legacy-work","after":["t-1"],"budget":null,"rules":[],"work":null,)"
                R"("report_to":"c-1","max_attempts":3,"retry_delay_ms":300000})");
  // The number, the automation and the time do not enter the digest.
  Revision later = revision_of(draft, 7);
  // Only the number varies here, 7 against 1. That the automation and the time stay out follows
  // from the b3sum check above, where the compact draft is all that is hashed.
  EXPECT_EQ(later.digest, plain.digest);

  // `legacy` is left out when absent and written first when present.
  EXPECT_EQ(compact(plain), R"({"automation":"a-1","number":1,"digest":")" + plain.digest +
                                R"(","draft":)" + compact(draft) + R"(,"created_ms":30})");
  EXPECT_EQ(compact(adopted), R"({"legacy":)" + compact(policies()) +
                                  R"(,"automation":"a-1","number":1,"digest":")" + adopted.digest +
                                  R"(","draft":)" + compact(draft) + R"(,"created_ms":30})");
  // An explicit null must read the same as a missing `legacy`, although writing leaves the key
  // out.
  std::string with_null = compact(plain);
  with_null.insert(1, R"("legacy":null,)");
  EXPECT_EQ(VOK_MUST(from_json<Revision>(with_null)), plain);
  EXPECT_EQ(value_error<Revision>(R"({"automation":"a","number":1,"digest":"d","created_ms":1})"),
            "missing field `draft`");
  EXPECT_EQ(value_error<LegacyPolicies>(R"(["s",1,"d","st",[],null,[],null,null,1])"),
            "invalid length 10, expected struct LegacyPolicies with 11 elements");
}

TEST(AutomationRevision, ChecksTheInputsOfARun) {
  Revision r = revision_of(sample_draft(), 1);
  // Replaces the declared inputs after the digest was taken. validate_inputs goes by the
  // declarations alone, so the stale digest does not matter here.
  r.draft.inputs = {{.name = "topic", .port = Port::text, .required = true},
                    {.name = "docs", .port = Port::files, .required = false}};
  const auto check = [&](const Inputs& inputs) {
    return r.validate_inputs(inputs).value_or("(accepted)");
  };
  EXPECT_EQ(check({{"topic", InputValue::text("x")}}), "(accepted)");
  EXPECT_EQ(check({}), "input topic is required");
  // Two things are wrong in this map, the port of "topic" and the undeclared "zzz"; the port is
  // the one reported.
  EXPECT_EQ(check({{"topic", InputValue::files({})}, {"zzz", InputValue::text("x")}}),
            "input topic has another type");
  EXPECT_EQ(check({{"topic", InputValue::text("x")}, {"other", InputValue::text("x")}}),
            "input other is not declared");
  // The limit of 64,000 is inclusive: this length passes and one more byte fails.
  EXPECT_EQ(check({{"topic", InputValue::text(std::string(64'000, 't'))}}), "(accepted)");
  EXPECT_EQ(check({{"topic", InputValue::text(std::string(64'001, 't'))}}),
            "a text input is too long");
  // Gives the required topic each time, so that the file ids alone decide the outcome.
  const auto files = [&](std::vector<std::string> ids) {
    return check({{"topic", InputValue::text("x")}, {"docs", InputValue::files(std::move(ids))}});
  };
  // Up to 32 ids pass, and repeats are not refused: all of these are "a".
  EXPECT_EQ(files(std::vector<std::string>(32, "a")), "(accepted)");
  EXPECT_EQ(files(std::vector<std::string>(33, "a")),
            "file inputs need bounded artifact references");
  EXPECT_EQ(files({std::string(128, 'a')}), "(accepted)");
  // A leading space is accepted, while an id of nothing but spaces is refused below, along with
  // 129 characters, a tab and a newline.
  EXPECT_EQ(files({" a"}), "(accepted)");
  for (const std::string& bad :
       {std::string(129, 'a'), std::string("   "), std::string("a\tb"), std::string("a\nb")})
    EXPECT_EQ(files({bad}), "file inputs need bounded artifact references") << bad;
  // None of these 33 names is declared and the required topic is missing, yet the count is what
  // gets reported, so it is checked ahead of both.
  Inputs many;
  for (int i = 0; i < 33; ++i) many.emplace("i" + std::to_string(i), InputValue::text(""));
  EXPECT_EQ(check(many), "too many automation inputs");
  // The map's compact form is measured whole: exactly 262144 bytes pass.
  r.draft.inputs.clear();
  // Five texts are needed to reach the total, since one may hold at most 64,000 bytes.
  Inputs large;
  for (int i = 0; i < 5; ++i) {
    r.draft.inputs.push_back(
        {.name = "t" + std::to_string(i), .port = Port::text, .required = false});
    large.emplace("t" + std::to_string(i), InputValue::text(std::string(52'000, 'x')));
  }
  // Each entry costs 31 bytes besides its text, as in "t0":{"kind":"text","value":""}, and the map
  // adds 4 commas and 2 braces. That makes 260,000 + 155 + 6 = 260,161, so "t4" grows by 1,983 to
  // 53,983 bytes, still within the limit of a single text.
  const std::size_t base = compact(large).size();
  large["t4"] = InputValue::text(std::string(52'000 + (262'144 - base), 'x'));
  ASSERT_EQ(compact(large).size(), 262'144u);
  EXPECT_EQ(check(large), "(accepted)");
  // One byte more makes 262,145. An 'x' needs no escaping, so each character adds exactly one
  // byte.
  large["t4"] = InputValue::text(std::get<value::Text>(large["t4"]).value + "x");
  EXPECT_EQ(check(large), "the automation inputs are too large");
}

TEST(AutomationRevision, AStoredRevisionReadsOnlyAsItWasWritten) {
  // Declared before the store so that it is destroyed after it: the directory outlives the store
  // that works in it.
  vok_test::TempDir dir;
  const vok_store::Store store = vok_test::open_store(dir.path());
  const Revision first = revision_of(sample_draft(), 1, policies());
  ASSERT_TRUE(in_tx(store, [&](RecordTransaction& tx) { return insert_revision(tx, first); }));
  const auto read =
      in_tx(store, [&](RecordTransaction& tx) { return read_revision(tx, "a-1", 1); });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, first);
  // A second insert under the same id fails; nothing replaces a revision.
  EXPECT_FALSE(in_tx(store, [&](RecordTransaction& tx) { return insert_revision(tx, first); }));

  // Gives the message of a failed read, or "(read)" should it succeed, so an unwanted success
  // shows up as a plain mismatch.
  const auto error_of = [&](std::string_view automation, std::uint64_t number) {
    const auto r =
        in_tx(store, [&](RecordTransaction& tx) { return read_revision(tx, automation, number); });
    return r ? std::string("(read)") : r.error().message();
  };
  EXPECT_EQ(error_of("a-1", 2), "the automation revision is unavailable");
  // A record whose number differs from its id, or whose content was changed, does not read.
  Revision misnumbered = first;
  // The digest stays valid, since the number is not part of it. What fails the read is the number
  // 3 standing under the id "a-1/2".
  misnumbered.number = 3;
  // Written with put_record under the "automation/number" id, past insert_revision, to get a
  // record into the store that disagrees with its id.
  ASSERT_TRUE(in_tx(store, [&](RecordTransaction& tx) -> Status {
    const auto value = VOK_MUST(json::to_value(misnumbered));
    if (auto put = tx.put_record(kRevisionKind, "a-1/2", value); !put)
      return std::unexpected(OrchError(put.error()));
    return {};
  }));
  EXPECT_EQ(error_of("a-1", 2), "the automation revision does not match its identity");
  // Nor does a record that is no revision at all.
  ASSERT_TRUE(in_tx(store, [&](RecordTransaction& tx) -> Status {
    // This value cannot be decoded as a revision, yet the reader reports it with the same identity
    // message and not with a decoding error.
    if (auto put = tx.put_record(kRevisionKind, "a-1/3", json::Value::array({"a-1", 3})); !put)
      return std::unexpected(OrchError(put.error()));
    return {};
  }));
  EXPECT_EQ(error_of("a-1", 3), "the automation revision does not match its identity");
  // Changes the draft's name in the stored text and leaves the automation, number and digest as
  // they were, so only computing the digest again can reveal the change.
  ASSERT_EQ(vok_test::run_sql(dir.path() / "meta.db",
                              "UPDATE records SET json = replace(json, 'Weekly digest', 'Weekly "
                              "digest!') WHERE kind = 'automation_revision' AND id = 'a-1/1'"),
            "");
  EXPECT_EQ(error_of("a-1", 1), "the automation revision does not match its identity");
}

TEST(AutomationStart, WritesEveryKeyAndReadsWithoutPrevious) {
  const ManualStart start{.previous = std::nullopt,
                          .automation = "a-1",
                          .expected = 2,
                          .request = "req-1",
                          .inputs = {{"topic", InputValue::text("x")}}};
  EXPECT_EQ(compact(start), R"({"previous":null,"automation":"a-1","expected":2,"request":"req-1",)"
                            R"("inputs":{"topic":{"kind":"text","value":"x"}}})");
  // An input value also reads from a pair of kind and value, ["text","x"]. The missing `previous`
  // reads as unset and the unknown "n" is ignored.
  EXPECT_EQ(
      VOK_MUST(from_json<ManualStart>(
          R"({"automation":"a-1","expected":2,"request":"req-1","inputs":{"topic":["text","x"]},"n":1})")),
      start);
  EXPECT_EQ(value_error<ManualStart>(R"({"automation":"a-1","expected":2,"request":"r"})"),
            "missing field `inputs`");
  // `previous` may be missing, null or a string; another type is refused, not taken as unset.
  EXPECT_EQ(value_error<ManualStart>(
                R"({"previous":1,"automation":"a","expected":2,"request":"r","inputs":{}})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(
      value_error<ManualStart>(R"({"automation":"a","expected":-2,"request":"r","inputs":{}})"),
      "invalid value: integer `-2`, expected u64");
  EXPECT_EQ(value_error<ManualStart>(R"([null,"a",2,"r"])"),
            "invalid length 4, expected struct ManualStart with 5 elements");
  EXPECT_EQ(value_error<ManualStart>(R"("x")"),
            "invalid type: string \"x\", expected struct ManualStart");

  const SaveReceipt saved{.automation = "a-1", .revision = 1, .digest = "v1:d"};
  EXPECT_EQ(compact(saved), R"({"automation":"a-1","revision":1,"digest":"v1:d"})");
  EXPECT_EQ(VOK_MUST(from_json<SaveReceipt>(R"(["a-1",1,"v1:d"])")), saved);
  EXPECT_EQ(value_error<SaveReceipt>(R"({"automation":"a-1","revision":1})"),
            "missing field `digest`");

  const StartReceipt receipt{.request = start, .run = "ar-1", .work = "w-1"};
  EXPECT_EQ(compact(receipt), R"({"request":)" + compact(start) + R"(,"run":"ar-1","work":"w-1"})");
  // The array has 4 elements for 3 fields, but the first one is read before the length is judged.
  // `{}` then fails as a request at `automation`, its first required key, as `previous` may be
  // missing.
  EXPECT_EQ(value_error<StartReceipt>(R"([{},"r","w","x"])"), "missing field `automation`");
  EXPECT_EQ(value_error<StartReceipt>(R"(["r","w"])"),
            "invalid type: string \"r\", expected struct ManualStart");
}

TEST(CanvasLayout, ChecksPositionsAgainstTheRevisionsSteps) {
  const Revision r = revision_of(sample_draft(), 1);
  // Gives "(ok)" or the refusal. The layout's version is 0 throughout, since validate is asked
  // here about the positions alone.
  const auto verdict = [&](std::map<std::string, Position> positions) {
    const auto v = Layout{.version = 0, .positions = std::move(positions)}.validate(r);
    return v ? std::string("(ok)") : v.error();
  };
  const std::string refused =
      "canvas positions must name existing steps and stay within the canvas";
  EXPECT_EQ(verdict({}), "(ok)");
  // The bounds are inclusive in both directions, fractions are fine, and a step may go without a
  // position, as "review" does here.
  EXPECT_EQ(verdict({{"draft", {100'000, -100'000}}, {"post", {0, 0.5}}}), "(ok)");
  EXPECT_EQ(verdict({{"draft", {100'000.5, 0}}}), refused);
  // NaN compares false with everything, so a check that only asked whether a coordinate is beyond
  // the limit would let it through. The range test has to refuse it too.
  EXPECT_EQ(verdict({{"draft", {0, std::numeric_limits<double>::quiet_NaN()}}}), refused);
  EXPECT_EQ(verdict({{"draft", {std::numeric_limits<double>::infinity(), 0}}}), refused);
  // Step ids are matched exactly: neither another case nor a trailing space names the step
  // "draft".
  EXPECT_EQ(verdict({{"Draft", {0, 0}}}), refused);
  EXPECT_EQ(verdict({{"draft ", {0, 0}}}), refused);
  std::map<std::string, Position> nine;
  for (int i = 0; i < 9; ++i) nine.emplace("x" + std::to_string(i), Position{});
  EXPECT_EQ(verdict(nine), refused);
  const Revision no_steps = revision_of(Draft{.name = "n", .trigger = trigger::Manual{}}, 1);
  EXPECT_TRUE(Layout{}.validate(no_steps));
  // The extra parentheses are needed because the macro would otherwise split its argument at the
  // commas inside the braces.
  EXPECT_FALSE((Layout{.version = 0, .positions = {{"a", {}}}}.validate(no_steps)));

  // A position reads from an object with its keys in any order or from an [x,y] pair. The unknown
  // "x" beside `version` is ignored, whereas an unknown key within a position is refused, as "z"
  // is below.
  const Layout read = VOK_MUST(from_json<Layout>(
      R"({"version":3,"x":1,"positions":{"post":{"y":-2.5,"x":10},"draft":[1,2]}})"));
  // Written back, the names are in the map's sorted order and whole coordinates gain a ".0",
  // because they are held as doubles.
  EXPECT_EQ(compact(read),
            R"({"version":3,"positions":{"draft":{"x":1.0,"y":2.0},"post":{"x":10.0,"y":-2.5}}})");
  EXPECT_EQ(value_error<Layout>(R"({"version":1,"positions":{"a":{"x":1,"y":2,"z":3}}})"),
            "unknown field `z`, expected `x` or `y`");
  EXPECT_EQ(value_error<Layout>(R"({"version":-1,"positions":{}})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(value_error<Layout>(R"({"version":1,"positions":[]})"),
            "invalid type: sequence, expected a map");
  EXPECT_EQ(value_error<Layout>(R"([1])"),
            "invalid length 1, expected struct Layout with 2 elements");
}

TEST(CanvasLayout, SavesWithTheVersionAndLoadsWhatIsStored) {
  vok_test::TempDir dir;
  const vok_store::Store store = vok_test::open_store(dir.path());
  const auto load = [&] {
    return in_tx(store, [](RecordTransaction& tx) { return load_layout(tx, "a-1"); });
  };
  // `expected` is the version the caller last saw. The save goes through only if that is still the
  // stored one.
  const auto save = [&](std::uint64_t expected, Layout layout) {
    return in_tx(store,
                 [&](RecordTransaction& tx) { return save_layout(tx, "a-1", expected, layout); });
  };
  ASSERT_FALSE(load());
  EXPECT_EQ(load().error().message(), "the automation is unavailable");
  // Loading needs the definition, and saving checks the positions against the revision that
  // definition points to, so both records go in first.
  ASSERT_TRUE(in_tx(store, [](RecordTransaction& tx) -> Status {
    VOK_TRY(put_definition(tx, definition(1)));
    return insert_revision(tx, revision_of(sample_draft(), 1));
  }));
  // With no layout stored yet, loading gives an empty one at version 0, which is why the first
  // save expects 0.
  EXPECT_EQ(VOK_MUST(load()), Layout{});

  // The 41 is there to be ignored: the saved version is the expected one plus one, here 0 + 1 = 1.
  const Layout placed{.version = 41, .positions = {{"draft", {1, 2}}, {"review", {3, 4}}}};
  const auto first = save(0, placed);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->version, 1u);
  EXPECT_EQ(VOK_MUST(load()), (Layout{.version = 1, .positions = placed.positions}));
  const auto stale = save(0, placed);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "the canvas changed; reload before moving its steps");
  // The expected version is right this time, so the unknown step "gone" is the reason for the
  // refusal. A refused save leaves the stored version at 1.
  const auto outside = save(1, Layout{.version = 0, .positions = {{"gone", {0, 0}}}});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(),
            "canvas positions must name existing steps and stay within the canvas");
  EXPECT_EQ(VOK_MUST(load()).version, 1u);

  // A later revision without the review step: the layout still names it, loaded as stored, and
  // the next save must leave it out.
  Draft without_review = sample_draft();
  // Index 1 is "review", between "draft" and "post".
  without_review.steps.erase(without_review.steps.begin() + 1);
  ASSERT_TRUE(in_tx(store, [&](RecordTransaction& tx) -> Status {
    VOK_TRY(put_definition(tx, definition(2)));
    return insert_revision(tx, revision_of(without_review, 2));
  }));
  // Loading does not check positions against the steps, so a layout that still names a removed
  // step can be read and then corrected.
  EXPECT_EQ(VOK_MUST(load()), (Layout{.version = 1, .positions = placed.positions}));
  EXPECT_EQ(save(1, Layout{.version = 1, .positions = placed.positions}).error().message(),
            "canvas positions must name existing steps and stay within the canvas");
  const Layout kept{.version = 1, .positions = {{"draft", {1, 2}}}};
  ASSERT_TRUE(save(1, kept));
  EXPECT_EQ(VOK_MUST(load()), (Layout{.version = 2, .positions = kept.positions}));

  // The version stops at its largest value.
  ASSERT_TRUE(in_tx(store, [](RecordTransaction& tx) -> Status {
    // Stored directly, as counting up to this version through saves is out of reach.
    const auto value = VOK_MUST(json::to_value(Layout{.version = UINT64_MAX, .positions = {}}));
    if (auto put = tx.put_record(kLayoutKind, "a-1", value); !put)
      return std::unexpected(OrchError(put.error()));
    return {};
  }));
  // The expected version matches the stored one, so this is not a stale save. Adding one would
  // wrap the unsigned version round to 0, and the save is refused instead.
  const auto full = save(UINT64_MAX, Layout{});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "the layout version limit was reached");
}

TEST(AutomationRecords, RoundTripThroughTheStoreByteForByte) {
  vok_test::TempDir dir;
  const vok_store::Store store = vok_test::open_store(dir.path());
  const Definition d = definition(1);
  const Revision r = revision_of(sample_draft(), 1, policies());
  ASSERT_TRUE(in_tx(store, [&](RecordTransaction& tx) -> Status {
    VOK_TRY(put_definition(tx, d));
    return insert_revision(tx, r);
  }));
  const auto back =
      in_tx(store, [&](RecordTransaction& tx) -> Result<std::pair<Definition, Revision>> {
        // A missing definition comes back as an empty optional, not as an error, so it needs its
        // own check. read_revision reports a missing revision as an error, which VOK_TRY passes
        // on.
        auto def = VOK_TRY(read_definition(tx, "a-1"));
        if (!def) return std::unexpected(OrchError::not_allowed("missing"));
        auto rev = VOK_TRY(read_revision(tx, "a-1", 1));
        return std::pair(std::move(*def), std::move(rev));
      });
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the compact texts also covers key order and number format, which comparing the
  // values would not show.
  EXPECT_EQ(compact(back->first), compact(d));
  EXPECT_EQ(compact(back->second), compact(r));
  // The stored text is the compact form itself, key order kept.
  EXPECT_EQ(vok_test::query(dir.path() / "meta.db",
                            "SELECT json FROM records WHERE kind = 'automation_definition'"),
            std::vector<std::string>{compact(d)});
  EXPECT_EQ(vok_test::query(dir.path() / "meta.db",
                            "SELECT json FROM records WHERE kind = 'automation_revision'"),
            std::vector<std::string>{compact(r)});
}

}  // namespace
}  // namespace vok_orchestrate::automation
