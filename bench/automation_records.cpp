// Automation records: validating and digesting the largest draft the limits allow (8 steps, 32
// inputs, 128 allowed actions, 256 KiB; what every save and preview of a big automation pays),
// reading and verifying 10,000 stored revisions (what listing a busy project's automations
// costs: each entry reads its revisions and checks their digests), and the first page of 20
// automations, newest first, in a project of 10 and of 1,000 (flat in the total: the page
// reads its own rows).
//
//   build/default/bench/vok_bench_automation_records
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "automation_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/listings.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace automation = vok_orchestrate::automation;
using vok_store::records::RecordTransaction;

// A fixed instant and UTC instead of the system's clock and zone, so that validation gets the same
// calendar on every run and every machine.
vok_core::schedule::Calendar calendar() {
  return {.now_ms = 1'772'445'600'000, .local = vok_core::time::Zone::locate("UTC")};
}

void ValidateAndDigestLargestDraft(benchmark::State& state) {
  const automation::Draft largest = vok_orchestrate::testing::largest_draft();
  const auto cal = calendar();
  for (auto _ : state) {
    state.PauseTiming();
    // `validated` is called on an rvalue and may consume the draft, so each iteration needs its
    // own copy, made while the clock is stopped.
    automation::Draft copy = largest;
    state.ResumeTiming();
    auto valid = std::move(copy).validated(cal);
    if (!valid) {
      state.SkipWithError(valid.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(valid->digest());
  }
  // Counts the size limit, not the measured size of this draft, so the rate is in terms of a draft
  // of exactly `kMaxDraftBytes`.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(automation::kMaxDraftBytes));
}
BENCHMARK(ValidateAndDigestLargestDraft)->Unit(benchmark::kMicrosecond);

// The digest alone, on the same draft as above. Set beside ValidateAndDigestLargestDraft, it shows
// how much of that time is validation.
void DigestLargestDraft(benchmark::State& state) {
  const automation::Draft largest = vok_orchestrate::testing::largest_draft();
  for (auto _ : state) benchmark::DoNotOptimize(largest.digest());
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(automation::kMaxDraftBytes));
}
BENCHMARK(DigestLargestDraft)->Unit(benchmark::kMicrosecond);

// The filling loop and the reading loop both turn an index into a key the same way: automation `i
// / 10`, number `i % 10 + 1`. Index 37 is revision 8 of "a-3", and the last, 9,999, is revision 10
// of "a-999". A change to one loop has to be made in the other, or the reads ask for keys that
// were not written.
constexpr int kRevisions = 10'000;

// 1,000 automations of ten revisions each, every revision the sample draft with its own name.
struct Stored {
  // Declared before the store, so it is destroyed after it: the store closes while its directory
  // still exists.
  vok_test::TempDir dir;
  vok_store::Store store = vok_test::open_store(dir.path());
  Stored() {
    const auto made =
        store.records().transact("p", [](RecordTransaction& tx) -> vok_orchestrate::Status {
          for (int i = 0; i < kRevisions; ++i) {
            automation::Revision r;
            r.automation = fmt::format("a-{}", i / 10);
            r.number = static_cast<std::uint64_t>(i % 10 + 1);
            r.draft = vok_orchestrate::testing::sample_draft();
            r.draft.name = fmt::format("Automation {}", i);
            // Computed only after the automation, number and draft, including its name, are set.
            // Reading checks the stored digest against the content, so a later change to the draft
            // would make the revision fail that check.
            r.digest = VOK_TRY(r.computed_digest());
            r.created_ms = 1'772'445'600'000;
            VOK_TRY(automation::insert_revision(tx, r));
          }
          return {};
        });
    // A constructor has no result to return, so a failure is printed here and the object still
    // comes into being.
    if (!made)
      std::fprintf(stderr, "setting up the revisions failed: %s\n", made.error().message().c_str());
  }
};

void ReadAndVerifyStoredRevisions(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count. The
  // static fills the store once, on the first call and before the timed loop, and later calls
  // reuse it.
  static Stored stored;
  for (auto _ : state) {
    // All the reads share one transaction, so its opening and closing are spread over 10,000
    // revisions. The first read that fails ends the lambda through VOK_TRY, and its error is
    // reported below.
    const auto read =
        stored.store.records().transact("p", [](RecordTransaction& tx) -> vok_orchestrate::Status {
          for (int i = 0; i < kRevisions; ++i) {
            auto r = VOK_TRY(automation::read_revision(tx, fmt::format("a-{}", i / 10),
                                                       static_cast<std::uint64_t>(i % 10 + 1)));
            benchmark::DoNotOptimize(r);
          }
          return {};
        });
    if (!read) {
      state.SkipWithError(read.error().message().c_str());
      break;
    }
  }
  // One iteration counts as 10,000 items, so the item rate is in revisions: three iterations make
  // 30,000.
  state.SetItemsProcessed(state.iterations() * kRevisions);
}
BENCHMARK(ReadAndVerifyStoredRevisions)->Unit(benchmark::kMillisecond);

// `count` automations of one revision each, saved a millisecond apart.
struct Listed {
  vok_test::TempDir dir;
  vok_store::Store store = vok_test::open_store(dir.path());
  explicit Listed(int count) {
    const auto made =
        store.records().transact("p", [&](RecordTransaction& tx) -> vok_orchestrate::Status {
          for (int i = 0; i < count; ++i) {
            // Every automation gets its own time, which leaves newest first with just one possible
            // order. With a count of 1,000, "a-999" is the newest, 999 ms after "a-0".
            const std::uint64_t at = 1'772'445'600'000 + static_cast<std::uint64_t>(i);
            automation::Revision r;
            r.automation = fmt::format("a-{}", i);
            r.number = 1;
            r.draft = vok_orchestrate::testing::sample_draft();
            r.draft.name = fmt::format("Automation {}", i);
            r.digest = VOK_TRY(r.computed_digest());
            r.created_ms = at;
            VOK_TRY(automation::insert_revision(tx, r));
            // Written in the same transaction as the revision it names, with `.revision` equal to
            // the `r.number` set above. The two values have to change together.
            VOK_TRY(automation::put_definition(tx, automation::Definition{.id = r.automation,
                                                                          .project = "p",
                                                                          .revision = 1,
                                                                          .enabled = false,
                                                                          .created_ms = at,
                                                                          .updated_ms = at}));
          }
          return {};
        });
    if (!made)
      std::fprintf(stderr, "setting up the automations failed: %s\n",
                   made.error().message().c_str());
  }
};

void FirstPageOfAutomations(benchmark::State& state) {
  // Local and not static, because each argument needs a store of its own size. Filling it happens
  // before the loop and is not timed.
  Listed listed(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto page = listed.store.records().transact("p", [](RecordTransaction& tx) {
      // No cursor means the first page. With 10 automations the limit of 20 is not reached, so
      // that page holds at most ten rows against twenty for 1,000; keep this in mind when
      // comparing the two times.
      return automation::automation_page(tx, std::nullopt, 20);
    });
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(page);
  }
  state.counters["automations"] = static_cast<double>(state.range(0));
}
BENCHMARK(FirstPageOfAutomations)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
