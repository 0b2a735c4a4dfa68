// The project copy's calls and events, with the runtime's calls recorded in the test: how
// files are cut into parts and batches, the stop request, one copy at a time, and sign-out
// waiting for a copy under way.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cloud_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_cloud::testing {
namespace {

// Runs project copies from a temporary folder and checks the calls they make, the events they emit
// and the result they return. A copy opens with an "upload_project_parts" call whose list is
// empty, sends its batches under the same upload id, and ends with a finish or a cancel call.
// CopyBench ties together the loopback cloud, the folder, the recorder that stands in for the
// runtime, and the event list. The recorder's hook lets a test act or block in the middle of a
// copy, which is how stops, second copies and sign-out are timed. Calls and events each have their
// own mutex, since some tests run copies on other threads.
struct Recorded {
  std::string method;
  Value params;
};

// Records every runtime call and answers it with a success. The function from call() keeps a
// pointer to this object, so the object must outlive any Cloud that was given it.
class Calls {
 public:
  RuntimeCall call() {
    return [this](const RuntimeAccess&, std::string_view method, const Value& params,
                  const CancelToken&) -> CloudResult<Value> {
      // The lock stays held while the hook runs. A hook must therefore not use calls(), and a hook
      // that blocks also holds up calls() and any further runtime call on other threads.
      std::unique_lock lock(m_);
      // Recorded before the hook runs, so a call is in the list even while its hook is still
      // blocked.
      calls_.push_back({std::string(method), params});
      if (on_call_) on_call_(method);
      // Echoes the name back with a fixed id, which lets a test see that the result of run() comes
      // from this reply.
      if (method == "upload_project_finish") return Value{{"id", "p-1"}, {"name", params["name"]}};
      return Value{{"written", 0}};
    };
  }
  // Returns a copy, so the caller can walk it without the lock.
  std::vector<Recorded> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  // Assigned without the lock, so set or reset it only while no copy is running. An empty function
  // means no hook.
  std::function<void(std::string_view)> on_call_;

 private:
  std::mutex m_;
  std::vector<Recorded> calls_;
};

// The parts of each "upload_project_parts" call after the opening one, as "path@offset+size".
std::vector<std::vector<std::string>> batches(const std::vector<Recorded>& calls) {
  std::vector<std::vector<std::string>> out;
  // Index 0 is the opening call with no parts; an empty record gives an empty result.
  for (std::size_t i = 1; i < calls.size(); ++i) {
    if (calls[i].method != "upload_project_parts") continue;
    std::vector<std::string> parts;
    for (const auto& p : calls[i].params["parts"]) {
      const auto data = p["data"].get<std::string>();
      // Gets the byte count from the base64 length without decoding: four characters hold three
      // bytes, less one for each "=" of padding. 100 bytes become 136 characters ending in "==",
      // and 136 / 4 * 3 - 2 is 100 again.
      const auto size = data.size() / 4 * 3 - (data.ends_with("==")  ? 2
                                               : data.ends_with("=") ? 1
                                                                     : 0);
      parts.push_back(p["path"].get<std::string>() + "@" +
                      std::to_string(p["offset"].get<std::uint64_t>()) + "+" +
                      std::to_string(size));
    }
    out.push_back(std::move(parts));
  }
  return out;
}

struct CopyBench {
  CloudStandIn standin;
  vok_test::TempDir dir;
  Calls calls;
  std::shared_ptr<Cloud> cloud;
  std::mutex m;
  std::vector<Value> events;
  // Captures this, so a bench must stay where it was built. The list is locked because a copy may
  // emit from another thread while the test reads phases().
  Emit emit = [this](std::string_view name, Value payload) {
    EXPECT_EQ(name, "reduzuv:cloud_copy");
    std::lock_guard lock(m);
    events.push_back(std::move(payload));
  };
  CopyBench() {
    standin.runtime_url = standin.origin();
    standin.set_reply("POST /rpc", R"({"ok":true,"result":{}})");
    cloud = cloud_on(standin, std::make_shared<MemorySecrets>(), dir / "store", true, calls.call());
    std::filesystem::create_directories(dir / "store");
    // Made here so that a test that writes no file still copies an existing, empty folder.
    std::filesystem::create_directories(dir / "project");
  }
  std::vector<std::string> phases() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["phase"]);
    return out;
  }
};

TEST(CloudCopy, FilesAreCutIntoPartsAndBatches) {
  // Parts and batches both end at 524288 bytes. 1300000 bytes give two full parts and 1300000 -
  // 1048576 = 251424. After the 100 bytes of a.txt, b.bin gets only 524188 in the first batch and
  // its other 75812 in the next. An empty file still takes one part of size 0, or it would be
  // lost, and a batch filled exactly to the limit pushes "z" into a new one.
  const struct {
    std::vector<std::pair<std::string, std::size_t>> files;
    std::vector<std::vector<std::string>> expected;
  } cases[] = {
      {{{"big.bin", 1'300'000}},
       {{"big.bin@0+524288"}, {"big.bin@524288+524288"}, {"big.bin@1048576+251424"}}},
      {{{"a.txt", 100}, {"b.bin", 600'000}},
       {{"a.txt@0+100", "b.bin@0+524188"}, {"b.bin@524188+75812"}}},
      {{{"empty", 0}, {"exact", 524'288}, {"z", 1}}, {{"empty@0+0", "exact@0+524288"}, {"z@0+1"}}},
  };
  for (const auto& c : cases) {
    // A new bench for each case, so files and calls of one case do not show up in the next.
    CopyBench s;
    for (const auto& [name, size] : c.files) s.dir.write("project/" + name, std::string(size, 'x'));
    auto copied = s.cloud->copies().run("Report", s.dir / "project", s.emit, CancelToken::never());
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ((*copied)["id"], "p-1");
    const auto calls = s.calls.calls();
    EXPECT_EQ(batches(calls), c.expected);
    EXPECT_EQ(calls.front().params["parts"], Value::array());
    EXPECT_EQ(calls.back().method, "upload_project_finish");
    EXPECT_EQ(calls.back().params["name"], "Report");
    // The same upload id on the first and last call is what ties the batches to the finish.
    EXPECT_EQ(calls.back().params["upload"], calls.front().params["upload"]);
    EXPECT_EQ(calls.front().params["upload"].get<std::string>().size(), 32U);
    EXPECT_EQ(s.phases().front(), "starting");
    EXPECT_EQ(s.phases().back(), "done");
  }
}

// The copy walks the folder as every upload does: a name that is not UTF-8 is not sent (two
// such names would arrive under one), and the totals count only what is sent.
TEST(CloudCopy, NamesThatAreNotUtf8AreNotSent) {
  CopyBench s;
  s.dir.write("project/a.txt", "abc");
  // The literal is split after the escape because a hex escape takes every hex digit that follows:
  // the "1" would otherwise become part of it.
  s.dir.write(
      "project/\xff"
      "1.txt",
      "one");
  s.dir.write(
      "project/\xfe"
      "1.txt",
      "two");
  auto copied = s.cloud->copies().run("Names", s.dir / "project", s.emit, CancelToken::never());
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(batches(s.calls.calls()), (std::vector<std::vector<std::string>>{{"a.txt@0+3"}}));
  std::lock_guard lock(s.m);
  // Guards the index below; event 0 is "starting" and event 1 is the first "copying", which
  // carries the totals.
  ASSERT_GE(s.events.size(), 2U);
  EXPECT_EQ(s.events[1]["total_files"], 1);
  EXPECT_EQ(s.events[1]["total_bytes"], 3);
}

// 250 files of 10 bytes are only 2500 bytes, far below the byte limit, so it is the count of 200
// parts that closes the first batch and leaves 50 for the second.
TEST(CloudCopy, ManySmallFilesShareBatchesOf200) {
  CopyBench s;
  // The zero-padded number makes name order equal to number order, so d/000.txt is the first part
  // sent.
  for (int i = 0; i < 250; ++i) s.dir.write(fmt::format("project/d/{:03}.txt", i), "0123456789");
  ASSERT_TRUE(s.cloud->copies().run("Many", s.dir / "project", s.emit, CancelToken::never()));
  const auto b = batches(s.calls.calls());
  ASSERT_EQ(b.size(), 2U);
  EXPECT_EQ(b[0].size(), 200U);
  EXPECT_EQ(b[0][0], "d/000.txt@0+10");
  EXPECT_EQ(b[1].size(), 50U);
  std::lock_guard lock(s.m);
  const auto& last_copying = s.events[s.events.size() - 2];
  EXPECT_EQ(last_copying["phase"], "copying");
  // The first "copying" event comes before any file is sent: its counters are 0 while the totals
  // are already known.
  EXPECT_EQ(s.events[1], (Value{{"phase", "copying"},
                                {"name", "Many"},
                                {"files", 0},
                                {"bytes", 0},
                                {"total_files", 250},
                                {"total_bytes", 2500},
                                {"seq", 2}}));
  // The sequence starts at 1 and has no gaps, so event i carries i + 1.
  for (std::size_t i = 0; i < s.events.size(); ++i) EXPECT_EQ(s.events[i]["seq"], i + 1) << i;
}

TEST(CloudCopy, AnEmptyFolderOpensAndFinishes) {
  CopyBench s;
  ASSERT_TRUE(s.cloud->copies().run("Empty", s.dir / "project", s.emit, CancelToken::never()));
  const auto calls = s.calls.calls();
  // Only the opening call and the finish: no batch is sent when there is nothing to put in it.
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].method, "upload_project_parts");
  EXPECT_EQ(calls[1].method, "upload_project_finish");
  EXPECT_EQ(s.phases(), (std::vector<std::string>{"starting", "copying", "done"}));
  EXPECT_EQ(s.cloud->copies().last()["phase"], "done");
  // Once a copy has ended, clear() drops its last event and last() is null.
  s.cloud->copies().clear();
  EXPECT_EQ(s.cloud->copies().last(), nullptr);
}

TEST(CloudCopy, AStopAfterTheLastBatchCancelsTheUpload) {
  CopyBench s;
  s.dir.write("project/a.txt", "abc");
  // The stop is asked for from inside the copy's own call, from the opening one on. stop() must
  // therefore only leave a request and return: waiting for the copy's end here would never finish.
  s.calls.on_call_ = [&](std::string_view method) {
    if (method == "upload_project_parts") s.cloud->copies().stop();
  };
  auto copied = s.cloud->copies().run("Stop", s.dir / "project", s.emit, CancelToken::never());
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "The copy was stopped.");
  // The upload is closed with a cancel in place of the finish, so the runtime is told to give it
  // up.
  EXPECT_EQ(s.calls.calls().back().method, "upload_project_cancel");
  EXPECT_EQ(s.phases().back(), "stopped");
  // The next copy may start.
  s.calls.on_call_ = {};
  // A stop request belongs to the copy it ended and must not carry over to this one.
  EXPECT_TRUE(s.cloud->copies().run("Again", s.dir / "project", s.emit, CancelToken::never()));
}

TEST(CloudCopy, OneCopyAtATimeAndFailuresReworded) {
  CopyBench s;
  s.dir.write("project/a.txt", "abc");
  std::mutex gate_m;
  std::condition_variable gate;
  bool inside = false;
  bool release = false;
  s.calls.on_call_ = [&](std::string_view method) {
    // Holds the first copy in its finish call, when its parts are sent but "done" is not yet
    // emitted.
    if (method != "upload_project_finish") return;
    std::unique_lock lock(gate_m);
    inside = true;
    gate.notify_all();
    // Waiting frees gate_m but not the recorder's mutex, so the second copy must be refused before
    // it makes a runtime call, or it would block here too.
    gate.wait(lock, [&] { return release; });
  };
  std::thread first([&] {
    EXPECT_TRUE(s.cloud->copies().run("One", s.dir / "project", s.emit, CancelToken::never()));
  });
  {
    std::unique_lock lock(gate_m);
    // Without this wait the second copy could start first and be the one accepted.
    gate.wait(lock, [&] { return inside; });
  }
  const auto before = s.phases().size();
  auto second = s.cloud->copies().run("Two", s.dir / "project", s.emit, CancelToken::never());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "A copy to the cloud is already running.");
  // A refused copy emits no event, so a window that follows the running copy sees nothing of it.
  EXPECT_EQ(s.phases().size(), before);
  // The running copy's status is not cleared; once it ended, it is.
  s.cloud->copies().clear();
  EXPECT_EQ(s.cloud->copies().last()["phase"], "copying");
  {
    // The flag changes under the mutex that the waiting hook checks it with, so the wake-up cannot
    // be missed.
    std::lock_guard lock(gate_m);
    release = true;
  }
  gate.notify_all();
  // run() has returned after the join, so the last event is the final one.
  first.join();
  EXPECT_EQ(s.cloud->copies().last()["phase"], "done");
  s.cloud->copies().clear();
  EXPECT_EQ(s.cloud->copies().last(), nullptr);

  // The runtime refusing a batch: cancelled, and the failure reworded.
  CopyBench f;
  f.dir.write("project/a.txt", "abc");
  // Replaces the bench's cloud with one whose calls bypass the recorder; f.calls stays empty from
  // here on.
  f.cloud = cloud_on(f.standin, std::make_shared<MemorySecrets>(), f.dir / "store", true,
                     [&](const RuntimeAccess&, std::string_view method, const Value& params,
                         const CancelToken&) -> CloudResult<Value> {
                       // The opening call has no parts and passes, so the failure falls on the
                       // batch with a.txt and the message can name that file.
                       if (method == "upload_project_parts" && !params["parts"].empty())
                         return std::unexpected(CloudError("disk full"));
                       return Value::object();
                     });
  auto failed = f.cloud->copies().run("Full", f.dir / "project", f.emit, CancelToken::never());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "The copy stopped: a.txt: disk full. Try again in a moment.");
  std::lock_guard lock(f.m);
  // The event carries the same text that run() returns, and as the last event its seq equals the
  // number of events.
  EXPECT_EQ(f.events.back(), (Value{{"phase", "failed"},
                                    {"name", "Full"},
                                    {"error", failed.error().message()},
                                    {"seq", f.events.size()}}));
}

TEST(CloudCopy, AFolderOverTheLimitIsRefusedBeforeAnyRequest) {
  CopyBench s;
  // A sparse file past 1 GiB costs no disk.
  {
    std::ofstream big(s.dir / "project/huge.bin", std::ios::binary);
    // One byte written at offset 1073741824 makes the file 1073741825 bytes long, one more than 1
    // GiB. The block closes the stream before the copy measures the folder.
    big.seekp(1'073'741'824);
    big.put('x');
  }
  auto copied = s.cloud->copies().run("Huge", s.dir / "project", s.emit, CancelToken::never());
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(),
            "\u201cHuge\u201d is larger than Copy to Cloud takes (1 GB or 50000 files). Folders "
            "such as .git or node_modules count too.");
  // The size is checked before the runtime is asked for, so neither the cloud nor the recorder
  // sees a request, though "starting" has already been emitted.
  EXPECT_TRUE(s.standin.seen().empty());
  EXPECT_TRUE(s.calls.calls().empty());
  EXPECT_EQ(s.phases(), (std::vector<std::string>{"starting", "failed"}));
}

}  // namespace
}  // namespace vok_cloud::testing

namespace vok_cloud::testing {
namespace {

// A listed file that became a pipe or a link before it was sent is not read: the copy fails
// (it would hang on the pipe, and the link could lead out of the folder) and is cancelled.
TEST(CloudCopy, AFileThatBecameAPipeOrALinkIsNotRead) {
  // Both kinds of swap run the same steps; only what replaces b.txt differs.
  for (const bool pipe : {true, false}) {
    CopyBench s;
    s.dir.write("project/a.txt", "abc");
    s.dir.write("project/b.txt", "def");
    // Lies beside the project folder, so only a followed link could bring its text into the copy.
    const auto secret = s.dir.write("outside.txt", "not to be sent");
    // The swap happens during the opening call, when b.txt is already listed as a regular file but
    // its content has not been sent.
    s.calls.on_call_ = [&](std::string_view method) {
      if (method != "upload_project_parts") return;
      const auto b = s.dir / "project/b.txt";
      // symlink_status looks at the link itself. The check makes the swap happen once: a status
      // that followed the link would see a regular file again at the next batch.
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(b))) return;
      std::filesystem::remove(b);
      // A failed ASSERT leaves only this hook, not the test, and it compiles here because the hook
      // returns void.
      if (pipe)
        ASSERT_EQ(::mkfifo(b.c_str(), 0600), 0);
      else
        std::filesystem::create_symlink(secret, b);
    };
    auto copied = s.cloud->copies().run("Swapped", s.dir / "project", s.emit, CancelToken::never());
    ASSERT_FALSE(copied) << pipe;
    EXPECT_TRUE(copied.error().message().starts_with("The copy stopped: b.txt: "))
        << copied.error().message();
    const auto calls = s.calls.calls();
    EXPECT_EQ(calls.back().method, "upload_project_cancel");
    // Searches the whole parameters of every call, the cancel included, not just the batches.
    for (const auto& c : calls)
      EXPECT_EQ(c.params.dump().find("bm90IHRvIGJlIHNlbnQ"), std::string::npos);
  }
}

}  // namespace
}  // namespace vok_cloud::testing

namespace vok_cloud::testing {
namespace {

// Sign-out's disconnection tells a running copy to stop and waits for it to end before it
// revokes this computer's device token and forgets the saved items.
TEST(CloudCopy, SignOutStopsARunningCopyAndWaitsForItsEnd) {
  CopyBench s;
  s.dir.write("project/a.txt", "abc");
  std::mutex gate_lock;
  std::condition_variable gate;
  bool in_parts = false;
  bool released = false;
  // Blocks the copy in its opening call. Once released is true it stays so, and any later parts
  // call passes straight through.
  s.calls.on_call_ = [&](std::string_view method) {
    if (method != "upload_project_parts") return;
    std::unique_lock lock(gate_lock);
    in_parts = true;
    gate.notify_all();
    gate.wait(lock, [&] { return released; });
  };
  std::mutex order_lock;
  std::vector<std::string> order;
  // Both threads append here, so the list shows which of the two ended first.
  auto note = [&](std::string what) {
    std::lock_guard lock(order_lock);
    order.push_back(std::move(what));
  };
  std::thread copying([&] {
    auto copied = s.cloud->copies().run("Away", s.dir / "project", s.emit, CancelToken::never());
    note(copied ? "copied" : copied.error().message());
  });
  {
    std::unique_lock lock(gate_lock);
    // Sign-out must begin while the copy is certainly under way; otherwise there would be nothing
    // for it to wait for.
    gate.wait(lock, [&] { return in_parts; });
  }
  // On its own thread because disconnect() blocks until the copy has ended, and this thread still
  // has to release that copy.
  std::thread signing_out([&] {
    s.cloud->keys().disconnect(CancelToken::never());
    note("disconnected");
  });
  // The disconnection waits while the copy's call runs (it cannot end before it).
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  {
    // A slow thread cannot make this check fail: the copy is held by the gate, and the
    // disconnection may not end before the copy does. The pause only gives a disconnection that
    // does not wait the time to show up.
    std::lock_guard lock(order_lock);
    EXPECT_TRUE(order.empty());
  }
  {
    std::lock_guard lock(gate_lock);
    released = true;
  }
  gate.notify_all();
  copying.join();
  signing_out.join();
  // The copy ends as stopped, not as copied, although its blocked call was answered with success:
  // the stop request is seen after the call returns.
  EXPECT_EQ(order, (std::vector<std::string>{"The copy was stopped.", "disconnected"}));
  EXPECT_EQ(s.phases().back(), "stopped");
  // The device the copy registered is revoked, and nothing of it is kept.
  const auto calls = s.standin.calls();
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // path is the device's own name.
  EXPECT_EQ(calls.back().rfind("DELETE /v1/runtime/tokens/", 0), 0U) << calls.back();
  EXPECT_EQ(s.cloud->keys().device(), std::nullopt);
}

}  // namespace
}  // namespace vok_cloud::testing
