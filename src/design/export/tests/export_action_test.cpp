/*
 * Checks the HTML export as an action done once per identity: an archive is built from a reviewed
 * design, stored as a blob under its hash, and recorded in a receipt that a repeat looks up. The
 * first test works on values alone, the second plants receipts by hand, and the third runs
 * publish_html and resolve_retry against a stored project. Publishing needs a published design, a
 * stored invocation and a lease. The CommitRunner passed in decides whether and when the final
 * step runs, which lets the tests slip changes in just before it.
 */
#include "vok_design_export/exports/export_action.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "design_fixture.hpp"
#include "point_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/project.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_design_export {
namespace {

// Turns a failed name lookup into an empty optional. The caller dereferences the result directly,
// so it relies on the project and document ids being valid.
std::optional<std::string> vp_published_name(const std::string& p, const std::string& d) {
  auto names = vok_design::project::publication_names(p, d, "read");
  if (!names) return std::nullopt;
  return names->published;
}

// Fails for any asset, so an export that succeeds with it has read none.
const AssetReader kNoActionAssets = [](const vok_design::model::Asset&) -> Result<std::string> {
  return vok_design::fail("none");
};

TEST(ExportAction, ArchiveReceiptAndOutput) {
  auto b = design_test::one_screen();
  // The inspection carries the digest of the design as reviewed. The export compares against it
  // later, so the request is tied to this exact state of the document.
  HtmlExportRequest request{"export-1", *inspect_html_export(b.doc, ExportTheme::light)};
  auto published = html_export_archive(b.doc, request, kNoActionAssets);
  ASSERT_TRUE(published) << published.error().message();
  // The artifact id is the BLAKE3 hex of the archive's bytes. Since the same request gives the
  // same bytes, exporting again leads to the same id.
  EXPECT_EQ(published->artifact_id, vok_core::hash::blake3_hex(published->bytes));
  EXPECT_EQ(published->name, "doc-1.zip");
  EXPECT_EQ(html_export_archive(b.doc, request, kNoActionAssets)->bytes, published->bytes);

  ExportReceiptRecord receipt{"proj",
                              "owner",
                              "export-1",
                              "inv-1",
                              request.inspection,
                              published->artifact_id,
                              published->bytes.size()};
  auto text = vok_core::json::to_text(receipt);
  ASSERT_TRUE(text);
  auto back = vok_core::json::from_text<ExportReceiptRecord>(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, receipt);
  // Cutting the closing brace and adding a member turns {"a":1} into {"a":1,"x":1}: still valid
  // JSON, so the refusal is for the unknown member and not for the syntax.
  EXPECT_FALSE(vok_core::json::from_text<ExportReceiptRecord>(text->substr(0, text->size() - 1) +
                                                              ",\"x\":1}"));

  // The ordered parser keeps members as written, so the comparison below fixes their order as well
  // as their names. A plain nlohmann::json would sort them.
  auto out = nlohmann::ordered_json::parse(receipt_output(receipt));
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"document_id", "revision", "format", "artifact_id",
                                            "digest", "digest_algorithm", "warnings", "status"}));
  EXPECT_EQ(out["digest"], out["artifact_id"]);

  // A receipt answers for a request only if the project and the whole inspection agree. A changed
  // theme is enough to make it a different export under a used identity, although the document
  // digest is the same.
  EXPECT_TRUE(receipt_matches(receipt, "owner", "proj", request));
  auto other = request;
  other.inspection.theme = ExportTheme::dark;
  EXPECT_EQ(receipt_matches(receipt, "owner", "proj", other).error().message(),
            "Export identity was already used");
  EXPECT_EQ(receipt_matches(receipt, "owner", "elsewhere", request).error().message(),
            "Export identity was already used");

  // Moving one node by its x changes the document's digest, so the request made for the earlier
  // state no longer fits.
  auto moved = b.doc;
  moved.nodes["t1"].geometry.x = 4;
  EXPECT_EQ(html_export_archive(moved, request, kNoActionAssets).error().message(),
            "Design changed after export review");
}

TEST(ExportAction, PriorReceipts) {
  namespace cs = vok_design::core_source;
  vok_test::TempDir tmp;
  auto store = std::make_shared<vok_store::Store>(vok_test::open_store(tmp / "store"));
  auto engine = std::make_shared<const cs::Engine>(
      cs::Engine::create(store, vok_runtime::engine::Registry{}));
  auto project = vok_core::Project::create("p", "t");
  ASSERT_TRUE(store->projects().put(project));
  const std::string p = project.id.str();
  auto source = cs::CoreSource::create(engine, p);
  ASSERT_TRUE(source) << source.error().message();
  auto b = design_test::one_screen();
  HtmlExportRequest request{"export-1", *inspect_html_export(b.doc, ExportTheme::light)};

  // No receipt is a success holding an empty optional, not an error: the outer check is for the
  // read, the inner one for the receipt.
  auto none = prior_receipt(*source, p, request);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  // The record id comes from the owner and the export identity alone. A request with another theme
  // therefore finds the same record and can be refused for it.
  const std::string id = *cs::record_id({source->owner(), "export-1"});
  // Goes through a plain JSON value and not the receipt type, so that a malformed receipt can be
  // stored too. Each put under this id replaces the one before.
  auto put = [&](const std::string& text) {
    auto value = vok_core::json::from_text<vok_core::json::Value>(text);
    ASSERT_TRUE(value) << text;
    ASSERT_TRUE(store->records().put(std::string(kExportReceiptKind), id, source->owner(), *value));
  };
  // A well-formed receipt that fits the request, but whose invocation and artifact were never
  // stored. The lookup must not hand it back as a finished export.
  ExportReceiptRecord receipt{
      p, source->owner(), "export-1", "inv-1", request.inspection, std::string(64, 'a'), 10};
  put(*vok_core::json::to_text(receipt));
  EXPECT_EQ(prior_receipt(*source, p, request).error().message(), "Export publication is missing");
  auto other = request;
  other.inspection.theme = ExportTheme::dark;
  // The same receipt still lacks its publication, yet the identity error is the one returned, so
  // the request is compared before the publication is looked for.
  EXPECT_EQ(prior_receipt(*source, p, other).error().message(), "Export identity was already used");
  put(R"({"project":"p"})");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message begins with this prefix. The parser's own detail after it is left open.
  EXPECT_EQ(
      prior_receipt(*source, p, request).error().message().rfind("Invalid export receipt: ", 0),
      0u);
}

// The tool's two steps over a published point design: a new export committed inside the
// fence, found again by a repeat, and each change made just before the fenced step refused.
TEST(ExportAction, PublishesFromTheSnapshotAndResolvesRepeats) {
  export_test::PointProject f;
  auto b = design_test::one_screen();
  HtmlExportRequest request{"export-1", *inspect_html_export(b.doc, ExportTheme::light)};
  auto lease = f.source.turns().lease("export-lease");
  ASSERT_TRUE(lease);
  // Stores a new invocation on each call and returns its id. publish_html refuses an id that is
  // not in the store.
  auto call = [&] {
    auto c = vok_core::Invocation::create("design.export_html", vok_core::RiskTier::Read,
                                          vok_core::json::Value("x"));
    EXPECT_TRUE(f.store->invocations().create(f.p, c));
    return c.id.str();
  };
  // A runner takes the final step and reports whether the commit was let through. This one does
  // both; the next two separate them: false without running, and true without running.
  const CommitRunner runs = [](std::move_only_function<void()> step) {
    step();
    return true;
  };
  const CommitRunner stopped = [](std::move_only_function<void()>) { return false; };
  const CommitRunner skips = [](std::move_only_function<void()>) { return true; };
  // Gives an empty string on success, so comparing with "" prints the actual error when a call
  // fails unexpectedly.
  auto message = [](const auto& r) { return r ? std::string() : r.error().message(); };

  // Before the design exists the tool is still disabled.
  ASSERT_EQ(vok_design::project::initialize_v2_disabled(f.source, f.p), true);
  EXPECT_EQ(message(publish_html(f.source, f.p, request, call(), runs, *lease)),
            "Design Studio is disabled");
  {
    // Published from a fresh project.
    export_test::PointProject g;
    g.publish(b.doc);
    auto held = g.source.turns().lease("export-lease");
    ASSERT_TRUE(held);
    // A runner that does not run the step, or runs nothing.
    auto c = vok_core::Invocation::create("design.export_html", vok_core::RiskTier::Read,
                                          vok_core::json::Value("x"));
    ASSERT_TRUE(g.store->invocations().create(g.p, c));
    // A false from the runner means stopped. A true is not taken as proof that the step ran, which
    // is why the skipping runner gets an error of its own.
    EXPECT_EQ(message(publish_html(g.source, g.p, request, c.id.str(), stopped, *held)),
              "Export was stopped");
    EXPECT_EQ(message(publish_html(g.source, g.p, request, c.id.str(), skips, *held)),
              "Export commit did not run");
    EXPECT_EQ(message(resolve_retry(g.source, g.p, request, stopped, *held)), "Export was stopped");
    EXPECT_EQ(message(resolve_retry(g.source, g.p, request, skips, *held)),
              "Export retry did not run");
    EXPECT_EQ(message(publish_html(g.source, g.p, request, "inv-missing", runs, *held)),
              "Export invocation is missing");
    auto moved = b.doc;
    moved.nodes["t1"].geometry.x = 4;
    // This request agrees with its own document but not with the published one. The refusal shows
    // that the design is read from the project and not taken from the caller.
    HtmlExportRequest stale{"export-2", *inspect_html_export(moved, ExportTheme::light)};
    EXPECT_EQ(message(publish_html(g.source, g.p, stale, c.id.str(), runs, *held)),
              "Design changed after export review");

    // Changes that land just before the fenced step.
    namespace cs = vok_design::core_source;
    const std::string index_id = *cs::record_id({g.p});
    // The first dereference opens the result, and the check below covers the optional record
    // inside it. The value is kept so that a case can write it back unchanged.
    auto stored_index = *g.store->records().get(cs::kIndexKind, index_id);
    ASSERT_TRUE(stored_index);
    // The published text is saved before any case runs, because the file case overwrites it and
    // must put it back for the next one.
    const std::string file = *vok_design::atomic::read_at(*g.source.workspace().open(g.p),
                                                          *vp_published_name(g.p, "doc-1"));
    // One interfering change: change runs right before the fenced step, undo restores the project
    // so the next case starts from a good state, and expected is the refusal.
    struct Case {
      const char* what;
      std::function<void()> change;
      std::function<void()> undo;
      std::string expected;
    };
    // Declared outside the table so that the lock taken by one lambda stays held while the step
    // runs, until the undo lambda releases it.
    std::optional<vok_design::atomic::ProjectLock> other;
    const Case cases[] = {
        {"the index written again with the same bytes",
         [&] {
           // Equal bytes are refused as well, so the fence notices the write itself and not a
           // difference in content. Nothing needs undoing, since the next publish reads the index
           // afresh.
           ASSERT_TRUE(
               g.store->records().put(std::string(cs::kIndexKind), index_id, g.p, *stored_index));
         },
         [] {}, "Design changed; review export again"},
        {"the design file replaced",
         [&] { std::ofstream(g.published("doc-1"), std::ios::trunc) << "{}"; },
         [&] { std::ofstream(g.published("doc-1"), std::ios::trunc) << file; },
         "Design file changed; review export again"},
        {"the project's guard held elsewhere", [&] { other.emplace(*g.source.lock_project(g.p)); },
         [&] { other.reset(); }, "Project is busy"},
    };
    for (const Case& k : cases) {
      // By the time this runs, publish_html has already read the design, so the change falls
      // between that read and the step's own check.
      const CommitRunner changes = [&](std::move_only_function<void()> step) {
        k.change();
        step();
        return true;
      };
      EXPECT_EQ(message(publish_html(g.source, g.p, request, c.id.str(), changes, *held)),
                k.expected)
          << k.what;
      k.undo();
      // A refused publish must leave no receipt. That is also what allows the following cases to
      // use the same identity and invocation again.
      auto none = resolve_retry(g.source, g.p, request, runs, *held);
      ASSERT_TRUE(none) << none.error().message();
      EXPECT_FALSE(*none) << k.what;
    }
  }

  // A fresh project: the export made once and found again by its repeat.
  f.publish(b.doc);
  const std::string first = call();
  ASSERT_EQ(message(publish_html(f.source, f.p, request, first, runs, *lease)), "");
  auto found = resolve_retry(f.source, f.p, request, runs, *lease);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  // The repeat returns the receipt of the first export, with the invocation that made it, and
  // creates nothing new.
  EXPECT_EQ((*found)->invocation, first);
  auto invocation = *f.store->invocations().get(f.p, first);
  ASSERT_TRUE(invocation);
  // The commit also links the artifact to the invocation. The receipt, the invocation and the blob
  // store must name the same archive.
  ASSERT_EQ(invocation->produced.size(), 1u);
  EXPECT_EQ(invocation->produced[0].str(), (*found)->artifact_id);
  auto blob = f.store->blobs().read((*found)->artifact_id);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), (*found)->byte_count);
  auto other = request;
  other.inspection.theme = ExportTheme::dark;
  EXPECT_EQ(message(resolve_retry(f.source, f.p, other, runs, *lease)),
            "Export identity was already used");

  // A receipt that appears between the two reads of a repeat.
  HtmlExportRequest second{"export-2", request.inspection};
  // Publishes under the same identity after the retry's first read found nothing and before its
  // fenced read. The second read then finds a receipt, and the retry reports the change instead of
  // answering from the outdated first read.
  const CommitRunner races = [&](std::move_only_function<void()> step) {
    EXPECT_EQ(message(publish_html(f.source, f.p, second, call(), runs, *lease)), "");
    step();
    return true;
  };
  EXPECT_EQ(message(resolve_retry(f.source, f.p, second, races, *lease)), "Export changed; retry");

  // The archive's blob removed: the identity is spent.
  std::filesystem::remove(*f.store->blobs().path((*found)->artifact_id));
  // The receipt is still stored and still fits the request, so the retry neither reports that
  // there was no export nor returns a receipt whose bytes are gone.
  EXPECT_EQ(message(resolve_retry(f.source, f.p, request, runs, *lease)),
            "Export artifact is unavailable");
}

}  // namespace
}  // namespace vok_design_export
