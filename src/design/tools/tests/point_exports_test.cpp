// The point adapter's font and export actions: a built-in font installed inside the turn's
// fence with its weight range, an export inspected, an HTML export made once per export
// identity and reused by any later invocation, and the export lease waited for within its
// bounds (a clock of the test's own for the ten seconds).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "actions/point_exports.hpp"
#include "design_fixture.hpp"
#include "tools_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design_export/values/inspection.hpp"

namespace design_tools_test {
namespace {

// A fence over a real turn whose `if_active` refuses or skips the work.
class SkippingFence final : public vok_tools::CommitFence {
 public:
  // The flag is simply what `if_active` returns: false stands for a refusal, true for work
  // reported as done.
  explicit SkippingFence(bool runs_nothing) : runs_nothing_(runs_nothing) {}
  std::string turn_id() override { return turn_.turn_id(); }
  vok_tools::Result<bool> register_lifecycle(
      std::shared_ptr<vok_tools::TurnLifecycle> lifecycle) override {
    // Registration goes to the real turn, so a failure in these cases can come only from
    // `if_active`.
    return turn_.register_lifecycle(std::move(lifecycle));
  }
  // The callback is dropped in both cases. With true the caller is told that the work ran, and
  // must notice from its missing result that it did not.
  bool if_active(std::move_only_function<void()>) override { return runs_nothing_; }

 private:
  bool runs_nothing_;
  vok_runtime::cancel::CancelToken turn_;
};

TEST(PointExports, PreparesABuiltInFont) {
  ToolProject f;
  f.publish(design_test::one_screen().doc);
  auto t = turn();
  auto out = *json::parse(f.run("design.prepare_font", R"({"family":"DM Mono"})", f.ctx(t)));
  // Collected in the order of the object, so both the set of fields and their order are fixed.
  std::vector<std::string> keys;
  for (const auto& [key, _] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"family", "asset_id", "asset", "min_weight", "max_weight"}));
  EXPECT_EQ(out["family"], "DM Mono");
  // A font with a single weight reports it as both ends of the range: 400 to 400 here, against 100
  // to 900 for Inter below.
  EXPECT_EQ(out["min_weight"], 400);
  EXPECT_EQ(out["max_weight"], 400);
  // The digest is taken from the answer, and the asset id and the file name in the workspace are
  // then derived from it, so the three cannot drift apart unnoticed.
  const std::string digest = out["asset"]["digest"];
  EXPECT_EQ(out["asset_id"], "font-" + digest);
  EXPECT_EQ(out["asset"]["media_type"], "font/woff2");
  // The font file is in the project's content-addressed store.
  EXPECT_TRUE(std::filesystem::exists(f.workspace() / (".vokdesign-asset-" + digest)));
  auto inter = *json::parse(f.run("design.prepare_font", R"({"family":"Inter"})", f.ctx(t)));
  EXPECT_EQ(inter["min_weight"], 100);
  EXPECT_EQ(inter["max_weight"], 900);

  struct Case {
    std::string input;
    std::shared_ptr<vok_tools::CommitFence> fence;
    std::string expected;
  };
  // A family of the wrong type and a missing one get the same message. The fence rows ask for DM
  // Mono, which was installed above, and are refused all the same: a font that is already there is
  // no way around the fence.
  const std::vector<Case> cases = {
      {R"({"family":7})", t, "invalid input for `design.prepare_font`: Choose a bundled font"},
      {R"({})", t, "invalid input for `design.prepare_font`: Choose a bundled font"},
      {R"({"family":"DM Mono"})", nullptr, "tool error: This turn cannot safely prepare an asset"},
      {R"({"family":"DM Mono"})", std::make_shared<SkippingFence>(false),
       "tool error: Font preparation was cancelled"},
      {R"({"family":"DM Mono"})", std::make_shared<SkippingFence>(true),
       "tool error: Font preparation did not finish"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(f.run("design.prepare_font", c.input, f.ctx(c.fence)), c.expected) << c.input;
  // A family outside the catalog: the installer's refusal.
  EXPECT_EQ(
      f.run("design.prepare_font", R"({"family":"Comic"})", f.ctx(t)).rfind("tool error: ", 0), 0u);
}

TEST(PointExports, InspectsADesignForExport) {
  ToolProject f;
  auto b = design_test::one_screen();
  f.publish(b.doc);
  auto t = turn();
  const auto c = f.ctx(t);
  // The expected value comes from the export library, called directly on the same document. The
  // test thus checks that the adapter reads the published design and passes theme and result on
  // unchanged, not what an inspection should contain.
  const auto expected = *json::to_value(
      *vok_design_export::inspect_html_export(b.doc, vok_design_export::ExportTheme::dark));
  // The result is wrapped under "inspection", the same key under which `design.export_html`
  // expects it back.
  EXPECT_EQ(f.run("design.inspect_html_export", R"({"document_id":"doc-1","theme":"dark"})", c),
            json::dump(Value{{"inspection", expected}}));
  struct Case {
    std::string input;
    std::string expected;
  };
  // A missing theme and an unknown one are told apart: the first asks for a theme, the second
  // names the bad value and the allowed ones.
  const std::vector<Case> cases = {
      {R"({"theme":"dark"})",
       "invalid input for `design.inspect_html_export`: A design is required"},
      {R"({"document_id":"doc-1"})",
       "invalid input for `design.inspect_html_export`: A theme is required"},
      {R"({"document_id":"doc-1","theme":"system"})",
       "invalid input for `design.inspect_html_export`: unknown variant `system`, expected "
       "`light` or `dark`"},
      {R"({"document_id":"gone","theme":"light"})",
       "tool error: Record write rejected: Design is missing"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(f.run("design.inspect_html_export", k.input, c), k.expected) << k.input;
}

TEST(PointExports, ExportsOncePerExportIdentity) {
  ToolProject f;
  auto b = design_test::one_screen();
  f.publish(b.doc);
  auto t = turn();
  const std::string inspection =
      f.run("design.inspect_html_export", R"({"document_id":"doc-1","theme":"light"})", f.ctx(t));
  // Builds an export request from the inspection above, taking the inner object out of its
  // wrapper. The id is pasted in without escaping, so it must not contain quotes or backslashes.
  const auto request = [&](std::string_view id) {
    return R"({"export_id":")" + std::string(id) + R"(","inspection":)" +
           json::dump(json::parse(inspection)->at("inspection")) + "}";
  };
  // Kept in a variable because the run marks its publication intent, and its invocation is needed
  // again to find the call's record and the source of the reuse.
  vok_tools::RunCtx first = f.ctx(t);
  // The export that does the work answers with an empty object. The full receipt is seen only when
  // a later call reuses it.
  EXPECT_EQ(f.run("design.export_html", request("e1"), first), "{}");
  // The counterpart is the check on `second` below: a reused export must not ask for a publication
  // again.
  EXPECT_TRUE(first.atomic_publication->requested());
  // The call's record holds the archive it produced.
  auto call = *f.store->invocations().get(f.p, *first.invocation);
  // The dereference above unwraps the store's result; this checks that a record was found at all
  // before its fields are read.
  ASSERT_TRUE(call);
  ASSERT_EQ(call->produced.size(), 1u);
  // The archive is addressed by its content, so this one string is expected below both as
  // `artifact_id` and as `digest`.
  const std::string artifact = call->produced[0].str();

  // Another invocation, even of another turn, gets the first export's receipt.
  auto later = turn();
  vok_tools::RunCtx second = f.ctx(later);
  EXPECT_EQ(f.run("design.export_html", request("e1"), second),
            R"({"document_id":"doc-1","revision":0,"format":"html","artifact_id":")" + artifact +
                R"(","digest":")" + artifact +
                R"(","digest_algorithm":"blake3","warnings":[],"status":"complete",)"
                R"("reused":true,"source_invocation":")" +
                *first.invocation + R"("})");
  EXPECT_FALSE(second.atomic_publication->requested());

  vok_tools::RunCtx no_invocation = f.ctx(t);
  no_invocation.invocation.reset();
  // Everything but the publication intent is present, so its absence is the only reason for the
  // last refusal in the table.
  vok_tools::RunCtx no_intent = f.ctx(t);
  no_intent.atomic_publication.reset();
  struct Case {
    std::string input;
    const vok_tools::RunCtx* ctx;
    std::string expected;
  };
  const vok_tools::RunCtx no_fence = f.ctx(nullptr);
  const vok_tools::RunCtx c = f.ctx(t);
  std::string extra = request("e2");
  // Position 1 is just behind the opening brace, so the request stays valid JSON and gains one
  // unknown field in front.
  extra.insert(1, R"("x":1,)");
  // The rows use "e2", which was never exported. With "e1" a receipt could be found and hide the
  // refusal. The 129 characters are one more than the longest identity, and the run after the loop
  // shows 128 accepted.
  const std::vector<Case> cases = {
      {request("e2"), &no_invocation, "tool error: Invocation identity is unavailable"},
      {request("e2"), &no_fence, "tool error: This turn cannot safely export"},
      // Refused input is a tool error here, not a bad input.
      {extra, &c, "tool error: unknown field `x`, expected `export_id` or `inspection`"},
      {R"({"export_id":"e2"})", &c, "tool error: missing field `inspection`"},
      {request(std::string(129, 'a')), &c, "tool error: Invalid export identity"},
      {request("a/b"), &c, "tool error: Invalid export identity"},
      {request(""), &c, "tool error: Invalid export identity"},
      {request("e2"), &no_intent, "tool error: Atomic publication is unavailable"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(f.run("design.export_html", k.input, *k.ctx), k.expected) << k.input;
  // 128 characters is an identity.
  EXPECT_EQ(f.run("design.export_html", request(std::string(128, 'a')), f.ctx(t)), "{}");

  // A project of the earlier record form (here: none yet) has no HTML export.
  ToolProject legacy;
  // The request is the one that succeeded above; only the project differs, so the refusal is about
  // its format and not about the input.
  auto u = turn();
  EXPECT_EQ(legacy.run("design.export_html", request("e1"), legacy.ctx(u)),
            "tool error: HTML export is unavailable for this design format");
}

TEST(PointExports, TwoRunsOfOneExportTakeTurns) {
  ToolProject f;
  f.publish(design_test::one_screen().doc);
  auto t = turn();
  const std::string inspection =
      f.run("design.inspect_html_export", R"({"document_id":"doc-1","theme":"light"})", f.ctx(t));
  const std::string request = R"({"export_id":"twice","inspection":)" +
                              json::dump(json::parse(inspection)->at("inspection")) + "}";
  // Two invocations of two turns ask at once: one exports, the other waits for the lease and
  // then answers that export's receipt.
  auto u = turn();
  // Both contexts are built before the threads start, so the threads share them only for the runs
  // themselves.
  const vok_tools::RunCtx first = f.ctx(t);
  const vok_tools::RunCtx second = f.ctx(u);
  // Each thread writes its own string, and both are read only after the joins, so they need no
  // lock.
  std::string a;
  std::string b;
  std::thread one([&] { a = f.run("design.export_html", request, first); });
  std::thread two([&] { b = f.run("design.export_html", request, second); });
  one.join();
  two.join();
  // Either thread may win, so the winner is found from its answer. If neither exported, the check
  // for "{}" below fails; if both did, the one taken as reused has no `reused` field and fails
  // there.
  const bool first_made_it = a == "{}";
  const std::string& made = first_made_it ? *first.invocation : *second.invocation;
  const std::string& reused = first_made_it ? b : a;
  EXPECT_EQ(first_made_it ? a : b, "{}");
  auto answer = json::parse(reused);
  // The answer is dereferenced next, so text that is not JSON, such as a tool error, has to end
  // the test here and be printed.
  ASSERT_TRUE(answer) << reused;
  EXPECT_EQ((*answer)["reused"], true) << reused;
  EXPECT_EQ((*answer)["source_invocation"], made) << reused;
}

TEST(PointExports, TheExportLeaseIsWaitedForWithinBounds) {
  ToolProject f;
  f.publish(design_test::one_screen().doc);
  const std::string key = vok_design_tools::detail::export_lease_key("e1");
  EXPECT_EQ(key, "design-export:e1");
  // Holds the lease under the very key the export would use, so the waits below compete with a
  // real holder.
  auto held = f.source.turns().lease(key);
  ASSERT_TRUE(held);
  // Held by another run for ten seconds: busy, after 1,000 waits of 10 ms.
  std::chrono::steady_clock::time_point now{};
  int waits = 0;
  auto t = turn();
  // The pause is made of a clock and a sleep. This sleep only counts and moves the clock on by the
  // requested time, so ten seconds pass without any real waiting: 1,000 × 10 ms.
  const vok_design_tools::detail::Pause clock{[&] { return now; },
                                              [&](std::chrono::milliseconds d) {
                                                ++waits;
                                                now += d;
                                              }};
  EXPECT_EQ(message_of(vok_design_tools::detail::wait_for_export_lease(f.source, *t, key, clock)),
            "Export is busy; retry");
  EXPECT_EQ(waits, 1'000);
  // The turn stopped while waiting: the next attempt ends the wait.
  waits = 0;
  // Here the sleep leaves the clock where it is, so the time limit cannot be reached and only the
  // stopped turn can end the wait.
  const vok_design_tools::detail::Pause stopping{[&] { return now; },
                                                 [&](std::chrono::milliseconds) {
                                                   // Cancels during the third sleep, as if the person
                                                   // stopped the turn while the export was waiting.
                                                   if (++waits == 3) t->cancel();
                                                 }};
  EXPECT_EQ(
      message_of(vok_design_tools::detail::wait_for_export_lease(f.source, *t, key, stopping)),
      "Export was stopped");
  // Exactly three: the turn is looked at again after each sleep, before another one starts. A
  // fourth wait would mean the stop was noticed late.
  EXPECT_EQ(waits, 3);
  // Released: taken at once.
  held = std::unexpected(vok_design::atomic::LockError::busy());
  // A new turn, because `t` was cancelled above and would be refused even with the lease free.
  // Assigning an error to `held` destroyed the lease it contained, which is what released it.
  auto u = turn();
  EXPECT_TRUE(vok_design_tools::detail::wait_for_export_lease(f.source, *u, key, clock));
}

}  // namespace
}  // namespace design_tools_test
