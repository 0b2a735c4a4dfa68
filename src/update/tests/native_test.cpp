// The self-update's status and its check over an updater of the test's own: the statuses in
// order, the failure kinds, one check at a time, the probe beside the program and versions.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "vok_test/temp_dir.hpp"
#include "vok_update/native.hpp"

namespace vok_update::native {
namespace {

using vok_os::sync::CancelToken;

// An updater whose steps succeed and offer 2.0.0 unless a test sets otherwise. A set error is
// returned by its own step alone, so a case can fail at one chosen point.
struct Scripted final : Updater {
  std::optional<std::string> check_error;
  bool offer = true;
  std::vector<std::size_t> chunks = {3, 4};
  std::optional<std::uint64_t> total;
  std::optional<std::string> download_error, prove_error, install_error;
  // Runs inside `check`, on the thread that called `check_and_install`, so a test can block here
  // and hold a check open.
  std::function<void()> while_checking;
  int installs = 0;

  UpdateResult<std::optional<Update>> check(const CancelToken&) override {
    if (while_checking) while_checking();
    if (check_error) return std::unexpected(UpdateError(*check_error));
    if (!offer) return std::optional<Update>();
    return std::optional(Update{"2.0.0", "https://r.example/p", "sig"});
  }
  UpdateResult<std::string> download(
      const Update&, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& chunk,
      const CancelToken&) override {
    // The chunks are reported before the error is looked at, so a failing download has already
    // shown progress.
    for (auto n : chunks) chunk(n, total);
    if (download_error) return std::unexpected(UpdateError(*download_error));
    return std::string(7, 'p');
  }
  UpdateResult<void> prove(const Update&, std::string_view) override {
    if (prove_error) return std::unexpected(UpdateError(*prove_error));
    return {};
  }
  UpdateResult<void> install(std::string_view) override {
    // Counted before the error is looked at, so a failed install counts as an attempt.
    ++installs;
    if (install_error) return std::unexpected(UpdateError(*install_error));
    return {};
  }
};

// Collects each status sent while it lives. The listener holds `this`, so the destructor puts an
// empty one in its place; otherwise a later status would reach a destroyed object.
struct Heard {
  std::mutex m;
  std::vector<Value> all;
  Heard() {
    events([this](const Value& v) {
      std::lock_guard lock(m);
      all.push_back(v);
    });
  }
  ~Heard() { events({}); }
};

TEST(NativeUpdate, StatusesInOrderAndTheirJson) {
  vok_test::TempDir dir;
  const auto program = dir.write("vok-desktop", "old");
  Heard heard;
  Scripted updater;
  const auto done = check_and_install(updater, "1.0.0", program, CancelToken::never());
  EXPECT_EQ(done.state, "ready");
  // Registering a listener delivers the status of that moment, which depends on the tests run
  // earlier in this process, so the first entry is compared with itself. The chunks 3 and 4 appear
  // as running totals: 0, 3, then 7.
  std::vector<Value> expected = {
      heard.all[0],
      {{"state", "checking"}, {"current", "1.0.0"}},
      {{"state", "downloading"},
       {"current", "1.0.0"},
       {"version", "2.0.0"},
       {"downloaded", 0},
       {"total", nullptr}},
      {{"state", "downloading"},
       {"current", "1.0.0"},
       {"version", "2.0.0"},
       {"downloaded", 3},
       {"total", nullptr}},
      {{"state", "downloading"},
       {"current", "1.0.0"},
       {"version", "2.0.0"},
       {"downloaded", 7},
       {"total", nullptr}},
      {{"state", "installing"}, {"current", "1.0.0"}, {"version", "2.0.0"}},
      {{"state", "ready"}, {"current", "1.0.0"}, {"version", "2.0.0"}},
  };
  EXPECT_EQ(heard.all, expected);
  Status failed;
  failed.state = "failed";
  failed.current = "1.0.0";
  failed.kind = Failure::install;
  EXPECT_EQ(status_json(failed),
            (Value{{"state", "failed"}, {"current", "1.0.0"}, {"kind", "install"}}));
}

TEST(NativeUpdate, FailureKinds) {
  vok_test::TempDir dir;
  const auto program = dir.write("vok-desktop", "old");
  // The kind follows the step that failed, except that a message speaking of a signature or of
  // verifying, in whatever letter case, gives "verification" even when it comes from the download.
  const struct {
    std::function<void(Scripted&)> set_up;
    std::string state;
    std::string kind;
  } cases[] = {
      {[](Scripted& u) { u.check_error = "no answer"; }, "failed", "check"},
      {[](Scripted& u) { u.offer = false; }, "current", ""},
      {[](Scripted& u) { u.download_error = "connection reset"; }, "failed", "download"},
      {[](Scripted& u) { u.download_error = "Signature of the download"; }, "failed",
       "verification"},
      {[](Scripted& u) { u.prove_error = "signature verification failed"; }, "failed",
       "verification"},
      {[](Scripted& u) { u.prove_error = "could not VERIFY"; }, "failed", "verification"},
      {[](Scripted& u) { u.install_error = "no space left"; }, "failed", "install"},
  };
  for (const auto& c : cases) {
    Scripted updater;
    c.set_up(updater);
    const auto s = status_json(check_and_install(updater, "1.0.0", program, CancelToken::never()));
    EXPECT_EQ(s["state"], c.state) << c.kind;
    // A "current" status carries no kind, so its row leaves the kind empty and the lookup is
    // skipped.
    if (!c.kind.empty()) {
      EXPECT_EQ(s["kind"], c.kind);
    }
  }
  // A program whose folder takes no probe fails as "install" before the updater is asked.
  Scripted updater;
  // Had the updater been asked, this error would give the kind "check"; getting "install" shows
  // that the probe comes first.
  updater.check_error = "asked";
  const auto s =
      check_and_install(updater, "1.0.0", dir / "gone" / "vok-desktop", CancelToken::never());
  EXPECT_EQ(status_json(s),
            (Value{{"state", "failed"}, {"current", "1.0.0"}, {"kind", "install"}}));
}

TEST(NativeUpdate, OneCheckAtATime) {
  vok_test::TempDir dir;
  const auto program = dir.write("vok-desktop", "old");
  std::mutex m;
  std::condition_variable cv;
  bool inside = false;
  bool go = false;
  Scripted first;
  // Holds the first check open until `go` is set. Waiting releases `m`, so the test's thread can
  // take it meanwhile.
  first.while_checking = [&] {
    std::unique_lock lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  };
  std::thread running([&] { check_and_install(first, "1.0.0", program, CancelToken::never()); });
  {
    std::unique_lock lock(m);
    // The second check may start only once the first is inside; otherwise it could find nothing
    // running and go through to its own install.
    cv.wait(lock, [&] { return inside; });
  }
  Scripted second;
  // Does not wait for the running check: it returns that check's status at once and leaves its own
  // updater's install uncalled.
  const auto now = check_and_install(second, "1.0.0", program, CancelToken::never());
  EXPECT_EQ(now.state, "checking");
  EXPECT_EQ(second.installs, 0);
  {
    // Set under the mutex, so the waiting thread cannot miss the change between testing `go` and
    // going to sleep.
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  running.join();
  EXPECT_EQ(first.installs, 1);
  EXPECT_EQ(status().state, "ready");
}

TEST(NativeUpdate, ProbeAndVersions) {
  vok_test::TempDir dir;
  const auto program = dir.write("vok-desktop", "old");
  EXPECT_TRUE(replacement_location(program));
  // A probe name that is taken fails, and the file there stays as it was.
  const auto probe = dir.write(".vok-update-" + std::to_string(::getpid()), "mine");
  // The probe's name holds the process id, so a file made here under this process's id is in its
  // way.
  EXPECT_FALSE(replacement_location(program));
  EXPECT_EQ(vok_test::read_file(probe), "mine");

  // Parts compare as numbers: 10 is above 9, though as text "1.10.0" sorts before "1.9.9".
  EXPECT_TRUE(newer("1.10.0", "1.9.9"));
  EXPECT_TRUE(newer("2", "1.99"));
  // A part left out counts as 0, so 1.4 equals 1.4.0 and neither is newer.
  EXPECT_FALSE(newer("1.4.0", "1.4"));
  EXPECT_FALSE(newer("1.3.9", "1.4.0"));
}

}  // namespace
}  // namespace vok_update::native
