// Page updates against an HTTPS release-server stand-in on loopback: a signed release is
// checked, staged, swapped in and served, then confirmed; an unsigned or altered one is never
// staged nor served; an unconfirmed swap is undone, and one left unconfirmed at exit is refused
// at the next start.
#include <gtest/gtest.h>

#include <condition_variable>

#include "../update_fixture.hpp"
#include "vok_update/page_updates.hpp"

namespace vok_update::testing {
namespace {

namespace fs = std::filesystem;
using vok_os::sync::CancelToken;

// The page's file table as the service sees it: the release in use and the reloads.
struct Served {
  std::mutex m;
  std::optional<Release> release;
  int reloads = 0;
  bool reload_fails = false;

  PagePorts ports() {
    return {[this] {
              std::lock_guard lock(m);
              return release ? release->revision : std::string("embedded");
            },
            [this](std::optional<Release> r) {
              std::lock_guard lock(m);
              release = std::move(r);
            },
            [this]() -> UpdateResult<void> {
              std::lock_guard lock(m);
              ++reloads;
              if (reload_fails)
                return std::unexpected(UpdateError("the main window is unavailable"));
              return {};
            }};
  }
  // What the page gets for one of its own files: the release's copy, else the built-in one.
  std::string file(const std::string& path) {
    std::lock_guard lock(m);
    if (!release) return "built-in " + path;
    return vok_test::read_file(release->dir / "web" / path);
  }
};

struct Publisher {
  TestCertificate cert;
  ReleaseServer server{cert};
  TestKey key;
  vok_test::TempDir dir;
  Config config = [this] {
    auto c = config_in(dir / "updates", key);
    c.latest_url = server.url("/latest.json");
    c.ca_file = cert.cert.string();
    return c;
  }();

  // Publishes release `sequence` with its index saying `words`, signed with `signer`.
  void publish(std::uint64_t sequence, const std::string& words, const TestKey& signer,
               bool alter_archive = false) {
    const auto files = release_files(words);
    auto archive = tar(files);
    const auto path = fmt::format("/r{}.tar", sequence);
    const auto manifest =
        manifest_for(files, sequence, fmt::format("r-{}", sequence), archive, server.url(path))
            .dump();
    if (alter_archive) archive[600] ^= 1;
    server.put(path, archive);
    server.put("/manifest.json", manifest);
    server.put("/latest.json", nlohmann::json{{"manifest", server.url("/manifest.json")},
                                              {"signature", signer.sign(manifest)}}
                                   .dump());
  }
};

TEST(PageUpdate, ASignedReleaseIsServedAfterItsSwapAndConfirmed) {
  Publisher p;
  Served served;
  auto updates = PageUpdates::make(p.config, served.ports(), {.confirm = std::chrono::hours(1)});
  std::vector<std::string> heard;
  updates->events([&](const Value& v) { heard.push_back(v["state"]); });
  EXPECT_EQ(updates->status(), (Value{{"state", "idle"}, {"current", "embedded"}}));

  p.publish(2, "second", p.key);
  updates->check(CancelToken::never());
  EXPECT_EQ(updates->status(),
            (Value{{"state", "ready"}, {"current", "embedded"}, {"version", "r-2"}}));
  EXPECT_EQ(heard, (std::vector<std::string>{"idle", "checking", "downloading", "ready"}));
  // Staged is not served.
  EXPECT_EQ(served.file("index.html"), "built-in index.html");

  auto applied = updates->apply();
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, (Value{{"state", "applying"}, {"current", "embedded"}, {"version", "r-2"}}));
  EXPECT_EQ(served.file("index.html"), "<!doctype html><title>second</title>");
  EXPECT_EQ(served.reloads, 1);
  EXPECT_EQ(vok_test::read_file(p.config.dir / "pending"), "r-2\n");
  EXPECT_EQ(vok_test::read_file(p.config.dir / "high-water"), "2\n");
  EXPECT_FALSE(fs::exists(p.config.dir / "staged"));

  // Another revision confirms nothing; the awaited one does.
  EXPECT_EQ((*updates->ready("embedded"))["state"], "applying");
  EXPECT_TRUE(fs::exists(p.config.dir / "pending"));
  EXPECT_EQ(*updates->ready("r-2"), (Value{{"state", "applied"}, {"current", "r-2"}}));
  EXPECT_FALSE(fs::exists(p.config.dir / "pending"));

  // The same release is not fetched again: only the record and the manifest are read.
  const auto before = p.server.hits().size();
  updates->check(CancelToken::never());
  EXPECT_EQ(updates->status(), (Value{{"state", "current"}, {"current", "r-2"}}));
  const auto hits = p.server.hits();
  EXPECT_EQ(
      std::vector<std::string>(hits.begin() + static_cast<std::ptrdiff_t>(before), hits.end()),
      (std::vector<std::string>{"/latest.json", "/manifest.json"}));

  // At the next start the confirmed release is the one served.
  const auto chosen = PageUpdates::active(p.config);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->revision, "r-2");
}

TEST(PageUpdate, AnUnsignedOrAlteredReleaseIsNeverStagedNorServed) {
  Publisher p;
  Served served;
  auto updates = PageUpdates::make(p.config, served.ports());
  TestKey stranger;

  p.publish(2, "forged", stranger);
  updates->check(CancelToken::never());
  EXPECT_EQ(updates->status(),
            (Value{{"state", "failed"}, {"current", "embedded"}, {"kind", "verification"}}));
  EXPECT_FALSE(fs::exists(p.config.dir / "staged"));
  for (const auto& hit : p.server.hits()) EXPECT_NE(hit, "/r2.tar");

  p.publish(3, "altered", p.key, true);
  updates->check(CancelToken::never());
  EXPECT_EQ(updates->status()["kind"], "verification");
  EXPECT_FALSE(fs::exists(p.config.dir / "staged"));

  // Nothing staged: the apply fails and the page stays on its built-in files.
  auto applied = updates->apply();
  ASSERT_FALSE(applied);
  EXPECT_EQ(updates->status(),
            (Value{{"state", "failed"}, {"current", "embedded"}, {"kind", "verification"}}));
  EXPECT_EQ(served.file("index.html"), "built-in index.html");
  EXPECT_EQ(served.reloads, 0);

  // A staged folder changed after its check is refused by the apply's own check.
  p.publish(4, "fourth", p.key);
  updates->check(CancelToken::never());
  ASSERT_EQ(updates->status()["state"], "ready");
  p.dir.write("updates/staged/web/extra.js", "alert(1)");
  applied = updates->apply();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "saved page release contains missing or undeclared files");
  EXPECT_EQ(served.file("index.html"), "built-in index.html");
}

TEST(PageUpdate, DownloadsAreBoundedAndStayOnHttps) {
  Publisher p;
  Served served;
  auto updates = PageUpdates::make(p.config, served.ports());
  p.server.put("/latest.json", std::string(524'289, ' '));
  updates->check(CancelToken::never());
  EXPECT_EQ(updates->status()["kind"], "download");
  EXPECT_EQ(bounded_download(p.config, p.server.url("/latest.json"), 524'288,
                             std::chrono::seconds(30), CancelToken::never())
                .error()
                .message(),
            "download is larger than 524288 bytes");
  // A body of exactly the limit is taken.
  EXPECT_TRUE(bounded_download(p.config, p.server.url("/latest.json"), 524'289,
                               std::chrono::seconds(30), CancelToken::never()));

  p.server.redirect("/latest.json", "http://127.0.0.1:1/latest.json");
  updates->check(CancelToken::never());
  EXPECT_EQ(updates->status()["kind"], "download");
  EXPECT_EQ(bounded_download(p.config, p.server.url("/latest.json"), 524'288,
                             std::chrono::seconds(30), CancelToken::never())
                .error()
                .message(),
            "page update redirect requires a plain HTTPS address");
}

// The time limit bounds a whole chain of redirects, not each of its hops, and not their count.
TEST(PageUpdate, ARedirectChainHasOneTimeLimit) {
  Publisher p;
  p.server.put("/end.json", "{}");
  p.server.redirect("/r1", p.server.url("/r2"));
  p.server.redirect("/r2", p.server.url("/r3"));
  p.server.redirect("/r3", p.server.url("/end.json"));
  // Quick hops: the chain is followed to its end.
  EXPECT_EQ(*bounded_download(p.config, p.server.url("/r1"), 1024, std::chrono::seconds(30),
                              CancelToken::never()),
            "{}");
  // Twelve quick hops are followed too: only the time limit ends a chain.
  for (int hop = 0; hop < 12; ++hop)
    p.server.redirect(
        fmt::format("/long{}", hop),
        p.server.url(hop == 11 ? std::string("/end.json") : fmt::format("/long{}", hop + 1)));
  EXPECT_EQ(*bounded_download(p.config, p.server.url("/long0"), 1024, std::chrono::seconds(30),
                              CancelToken::never()),
            "{}");
  // A loop of quick redirects runs until the limit, then ends.
  p.server.redirect("/loop", p.server.url("/loop"));
  const auto looped = bounded_download(p.config, p.server.url("/loop"), 1024,
                                       std::chrono::milliseconds(300), CancelToken::never());
  ASSERT_FALSE(looped);
  EXPECT_EQ(failure_kind(looped.error().message()), "download");
  // Three hops of 400 ms each against a limit of 1 s: no hop alone is late, the chain is.
  p.server.delay_redirects(std::chrono::milliseconds(400));
  const auto late = bounded_download(p.config, p.server.url("/r1"), 1024, std::chrono::seconds(1),
                                     CancelToken::never());
  EXPECT_FALSE(late);
}

TEST(PageUpdate, AnUnconfirmedSwapIsUndoneAndRefusedAtTheNextStart) {
  Publisher p;
  Served served;
  // The first release, applied and confirmed.
  auto first = PageUpdates::make(p.config, served.ports(), {.confirm = std::chrono::hours(1)});
  p.publish(1, "first", p.key);
  first->check(CancelToken::never());
  ASSERT_TRUE(first->apply());
  ASSERT_EQ((*first->ready("r-1"))["state"], "applied");

  // The second, never confirmed: the watchdog brings the first back.
  auto second =
      PageUpdates::make(p.config, served.ports(), {.confirm = std::chrono::milliseconds(50)});
  std::mutex m;
  std::condition_variable cv;
  std::vector<Value> heard;
  second->events([&](const Value& v) {
    std::lock_guard lock(m);
    heard.push_back(v);
    cv.notify_all();
  });
  p.publish(2, "second", p.key);
  second->check(CancelToken::never());
  ASSERT_TRUE(second->apply());
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20),
                            [&] { return heard.back()["state"] == "rolled_back"; }));
    EXPECT_EQ(heard.back(),
              (Value{{"state", "rolled_back"}, {"current", "r-1"}, {"failed", "r-2"}}));
  }
  EXPECT_EQ(served.file("index.html"), "<!doctype html><title>first</title>");
  EXPECT_TRUE(fs::exists(p.config.dir / "rejected-r-2"));
  EXPECT_FALSE(fs::exists(p.config.dir / "pending"));
  // A rolled-back release is not offered again.
  second->check(CancelToken::never());
  EXPECT_EQ(second->status()["state"], "current");

  // A third, applied, and the program ends before the page confirms it.
  auto third = PageUpdates::make(p.config, served.ports(), {.confirm = std::chrono::hours(1)});
  p.publish(3, "third", p.key);
  third->check(CancelToken::never());
  ASSERT_TRUE(third->apply());
  EXPECT_EQ(served.file("index.html"), "<!doctype html><title>third</title>");
  const auto chosen = PageUpdates::active(p.config);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->revision, "r-1");
  EXPECT_TRUE(fs::exists(p.config.dir / "rejected-startup/manifest.json"));
  EXPECT_FALSE(fs::exists(p.config.dir / "pending"));

  // A marker naming another revision than the active one is simply removed.
  p.dir.write("updates/pending", "r-9\n");
  const auto kept = PageUpdates::active(p.config);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->revision, "r-1");
  EXPECT_FALSE(fs::exists(p.config.dir / "pending"));
}

// A swap whose high-water mark cannot be written is undone: the release before it is active
// again, the new one staged again, no marker left, the status failed; and the page is never
// sent to the new files.
TEST(PageUpdate, AHighWaterMarkThatCannotBeWrittenUndoesTheSwap) {
  Publisher p;
  Served served;
  auto updates = PageUpdates::make(p.config, served.ports(), {.confirm = std::chrono::hours(1)});
  p.publish(1, "first", p.key);
  updates->check(CancelToken::never());
  ASSERT_TRUE(updates->apply());
  ASSERT_EQ((*updates->ready("r-1"))["state"], "applied");
  // Nothing awaited now: a confirmation changes nothing.
  EXPECT_EQ((*updates->ready("r-1"))["state"], "applied");

  p.publish(2, "second", p.key);
  updates->check(CancelToken::never());
  ASSERT_EQ(updates->status()["state"], "ready");
  fs::create_directory(p.config.dir / "high-water.new");  // the mark's new file cannot be made
  const int reloads = served.reloads;
  auto applied = updates->apply();
  ASSERT_FALSE(applied);
  EXPECT_FALSE(applied.error().message().empty());
  EXPECT_FALSE(applied.error().message().starts_with("high-water write failed"))
      << applied.error().message();
  EXPECT_EQ(updates->status(),
            (Value{{"state", "failed"}, {"current", "r-1"}, {"kind", "verification"}}));
  EXPECT_EQ(read_saved(p.config, p.config.dir / "active")->revision, "r-1");
  EXPECT_EQ(read_saved(p.config, p.config.dir / "staged")->revision, "r-2");
  EXPECT_FALSE(fs::exists(p.config.dir / "previous"));
  EXPECT_FALSE(fs::exists(p.config.dir / "pending"));
  EXPECT_EQ(vok_test::read_file(p.config.dir / "high-water"), "1\n");
  EXPECT_EQ(served.file("index.html"), "<!doctype html><title>first</title>");
  EXPECT_EQ(served.reloads, reloads);

  // With the mark writable again the same staged release goes in.
  fs::remove(p.config.dir / "high-water.new");
  auto again = updates->apply();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["version"], "r-2");
  EXPECT_EQ(served.file("index.html"), "<!doctype html><title>second</title>");
}

TEST(PageUpdate, AFailedReloadUndoesTheSwapAtOnce) {
  Publisher p;
  Served served;
  served.reload_fails = true;
  auto updates = PageUpdates::make(p.config, served.ports(), {.confirm = std::chrono::hours(1)});
  p.publish(1, "first", p.key);
  updates->check(CancelToken::never());
  auto applied = updates->apply();
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied,
            (Value{{"state", "rolled_back"}, {"current", "embedded"}, {"failed", "r-1"}}));
  EXPECT_EQ(served.file("index.html"), "built-in index.html");
}

}  // namespace
}  // namespace vok_update::testing
