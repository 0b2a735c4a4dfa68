// Setup jobs with real programs and a loopback download server: the output lines and the end of
// a program job, its failures, a sign-in of the fake claude program that the browser finishes, a
// model download's NDJSON progress, and a cancel that interrupts a download and a program at
// once with the cancel's event as the job's last.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_desktop/setup/jobs.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/setup.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_desktop::setup {
namespace {

namespace fake = vok_test::fake;
using vok_core::json::Value;

// The "reduzuv:job" payloads of job `id`, waited for until one ends the job (or 20 s).
struct Events {
  // `rx` and `emitter` are built from this member, and members are initialized in declaration
  // order, so `feed` has to stay first.
  std::shared_ptr<vok_host::Feed> feed = vok_host::Feed::create();
  vok_host::Feed::Receiver rx = feed->receiver();
  vok_host::Emitter emitter{feed};

  // The payloads until one for which `last` holds (by default: one that ends the job).
  std::vector<Value> until_end(
      std::uint64_t id, std::function<bool(const Value&)> last = [](const Value& p) {
        return p["state"] != "running";
      }) {
    std::vector<Value> out;
    // The deadline is set once for the whole call, so a job that keeps sending lines cannot
    // stretch the wait beyond 20 s.
    const auto until = vok_os::sync::Clock::now() + std::chrono::seconds(20);
    while (true) {
      // Running out of time gives no event and ends the loop quietly: the caller gets whatever was
      // collected, possibly nothing.
      auto e = rx.recv_until(vok_os::sync::CancelToken::never(), until);
      if (!e) break;
      const Value& event = **e;
      // An event that does not match is taken off the receiver and lost, so waiting for one job
      // discards what another job sent in the meantime.
      if (event.value("name", "") != "reduzuv:job" || event["payload"]["id"] != id) continue;
      // The payload is kept before `last` judges it, so the ending one is the final element, and a
      // later call goes on with the event after it.
      out.push_back(event["payload"]);
      if (last(event["payload"])) break;
    }
    return out;
  }
  // The payloads of job `id` already sent, without waiting.
  std::vector<Value> sent(std::uint64_t id) {
    std::vector<Value> out;
    while (auto e = rx.try_recv())
      if ((**e).value("name", "") == "reduzuv:job" && (**e)["payload"]["id"] == id)
        out.push_back((**e)["payload"]);
    return out;
  }
};

// State and text are joined by one space, which stays when the text is empty: a successful end
// reads "done ".
std::vector<std::string> texts(const std::vector<Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    out.push_back(e["state"].get<std::string>() + " " + e["text"].get<std::string>());
  return out;
}

TEST(SetupJobsE2e, AProgramsLinesThenItsEnd) {
  vok_test::TempDir dir;
  Events events;
  Jobs jobs;
  // The shell prints a coloured "first" ended by CR LF, a line holding one space, and "second";
  // the payloads expected below have neither the colour codes nor the CR.
  jobs.start(1,
             Command{{"/bin/sh", "-c",
                      "printf '\\033[32mfirst\\033[0m\\r\\n \\nsecond\\n'; echo oops >&2; exit 0"}},
             std::nullopt, events.emitter, {});
  auto seen = events.until_end(1);
  ASSERT_EQ(seen.size(), 4u);
  std::vector<std::string> lines{seen[0].dump(), seen[1].dump(), seen[2].dump()};
  // The dumps differ just in their text, so sorting gives first, oops, second whichever stream was
  // read first.
  std::sort(lines.begin(), lines.end());
  // Standard output and error arrive in any order between them; the blank line is left out.
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"id":1,"state":"running","text":"first"})",
                                             R"({"id":1,"state":"running","text":"oops"})",
                                             R"({"id":1,"state":"running","text":"second"})"}));
  EXPECT_EQ(seen[3].dump(), R"({"id":1,"state":"done","text":""})");

  jobs.start(2, Command{{"/bin/sh", "-c", "echo one; echo two; exit 1"}}, std::nullopt,
             events.emitter, {});
  // Exit code 1 after the lines "one" and "two": the failure carries the last output line. Job 3
  // prints nothing, so its failure falls back to a general sentence.
  EXPECT_EQ(texts(events.until_end(2)).back(), "failed two");
  jobs.start(3, Command{{"/bin/sh", "-c", "exit 3"}}, std::nullopt, events.emitter, {});
  EXPECT_EQ(texts(events.until_end(3)).back(), "failed it stopped with an error");
  jobs.start(4, Command{{(dir / "missing").string()}}, std::nullopt, events.emitter, {});
  EXPECT_TRUE(texts(events.until_end(4)).back().starts_with("failed "));
  EXPECT_FALSE(jobs.running(4));
}

TEST(SetupJobsE2e, ACancelStopsTheProgramAndEverythingItStarted) {
  vok_test::TempDir dir;
  Events events;
  // Held by pointer so that the jobs can be destroyed before the look for late events; `jobs`
  // refers to the same object and must not be used after the reset.
  auto owned = std::make_unique<Jobs>();
  Jobs& jobs = *owned;
  const auto marker = dir / "child.pid";
  // The pid is written before "started" is echoed, so the marker file is complete once that line
  // arrives. `wait` keeps the shell alive beside its child.
  jobs.start(
      5,
      Command{{"/bin/sh", "-c",
               fmt::format("sleep 300 & echo $! > '{}'; echo started; wait", marker.string())}},
      std::nullopt, events.emitter, {});
  const auto first = events.until_end(5, [](const Value&) { return true; });
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0]["text"], "started");
  EXPECT_TRUE(jobs.cancel(5));
  EXPECT_FALSE(jobs.cancel(5));
  std::ifstream in(marker);
  // An unreadable file leaves 0 here, and the check below then stops the test: `kill` with pid 0
  // would address the test's own process group.
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and just tells whether the process exists. A killed process still
  // exists until it is reaped, hence up to 400 looks 5 ms apart, about two seconds.
  for (int i = 0; i < 400 && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(::kill(pid, 0), 0) << "the program's child was killed with it";
  owned.reset();  // its thread has ended: no event can still come
  EXPECT_TRUE(events.sent(5).empty()) << "a cancelled job sends no end of its own";
}

TEST(SetupJobsE2e, TheFakeClaudeProgramSignsInWhenTheBrowserDoes) {
  const auto fake_cli = vok_test::find_upwards("libs/vok-model/vok_model_fake_cli");
  if (!fake_cli) GTEST_SKIP() << "the model layer's fake programs are not built here";
  vok_test::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_symlink(*fake_cli, dir / "bin/claude");
  Events events;
  Jobs jobs;
  jobs.start(6, Command{{(dir / "bin/claude").string(), "auth", "login", "--claudeai"}},
             std::nullopt, events.emitter, {});
  // The sign-in ends after the approval written further down, so this wait has to stop at the
  // program's line, not at the job's end.
  const auto opening = events.until_end(
      6, [](const Value& p) { return p["text"] == "Opening the browser to sign in..."; });
  ASSERT_FALSE(opening.empty());
  EXPECT_EQ(opening[0]["text"], "Opening the browser to sign in...");
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // the wait begins.
  std::ofstream(dir / "bin/fake.approve") << "yes\n";
  const auto rest = events.until_end(6);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(texts(rest).back(), "done ");
}

TEST(SetupJobsE2e, ADownloadReportsEachWholePercentOnce) {
  fake::Server ollama;
  Events events;
  Settings settings;
  settings.ollama = ollama.base();
  std::string body;
  // Nine lines become six events. 0.4 of 100 counts as 0 and 1.9 as 1, both already reported, and
  // "not json" is passed over. For "odd", -1e300 / 1e-300 is beyond the range of a double, and the
  // percent comes out null.
  for (std::string line :
       {R"({"status":"pulling manifest"})", R"({"status":"pulling","completed":0,"total":100})",
        R"({"status":"pulling","completed":0.4,"total":100})", "not json",
        R"({"status":"pulling","completed":1,"total":100})",
        R"({"status":"pulling","completed":1.9,"total":100})", "[1,2]",
        R"({"status":"odd","completed":-1e300,"total":1e-300})", R"({"status":"success"})"})
    body += line + "\n";
  ollama.reply(fake::whole(200, "application/x-ndjson", body));
  // `pull` is called directly, without `Jobs`, so its events are already in the feed when it
  // returns and can be read without waiting.
  EXPECT_TRUE(
      pull(events.emitter, 7, "qwen3:4b-instruct", settings, vok_os::sync::CancelToken::never()));
  EXPECT_EQ(ollama.requests().at(0).path, "/api/pull");
  EXPECT_EQ(ollama.requests().at(0).body, R"({"model":"qwen3:4b-instruct","stream":true})");
  std::vector<std::string> seen;
  while (auto e = events.rx.try_recv()) seen.push_back((**e)["payload"].dump());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"id":7,"state":"running","text":"pulling manifest","percent":null})",
                      R"({"id":7,"state":"running","text":"pulling","percent":0})",
                      R"({"id":7,"state":"running","text":"pulling","percent":1})",
                      // JSON that is no object carries none of the fields: no status, no size.
                      R"({"id":7,"state":"running","text":"","percent":null})",
                      R"({"id":7,"state":"running","text":"odd","percent":null})",
                      R"({"id":7,"state":"running","text":"success","percent":null})"}));

  // The status is 200, yet the pull fails: the error is taken from the line in the stream.
  ollama.reply(fake::whole(200, "application/x-ndjson",
                           R"({"error":"pull model manifest: file does not exist"})"
                           "\n"));
  EXPECT_EQ(pull(events.emitter, 8, "nope", settings, vok_os::sync::CancelToken::never())
                .error()
                .message(),
            "pull model manifest: file does not exist");
  ollama.reply(fake::whole(404, "text/plain", ""));
  EXPECT_EQ(pull(events.emitter, 9, "nope", settings, vok_os::sync::CancelToken::never())
                .error()
                .message(),
            "Ollama said 404 Not Found");
  settings.ollama = "http://127.0.0.1:1";
  EXPECT_EQ(
      pull(events.emitter, 10, "m", settings, vok_os::sync::CancelToken::never()).error().message(),
      "Ollama is not running");
}

TEST(SetupJobsE2e, ACancelInterruptsADownloadAtOnce) {
  fake::Server ollama;
  auto gate = ollama.gate();
  // The head and one chunk go out, then the script waits on the gate, so the transfer is still
  // open when the job is cancelled.
  ollama.reply(fake::Script{
      fake::Send{fake::chunked_head(200, "application/x-ndjson")},
      fake::Send{fake::chunk("{\"status\":\"pulling\",\"completed\":5,\"total\":10}\n")},
      fake::Wait{gate}});
  Events events;
  auto jobs = std::make_unique<Jobs>();
  Settings settings;
  settings.ollama = ollama.base();
  jobs->start(11, Pull{"big"}, std::nullopt, events.emitter, settings);
  const auto first = events.until_end(11, [](const Value&) { return true; });
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0]["percent"], 50);
  EXPECT_TRUE(jobs->cancel(11));
  // Waiting for the job's thread returns although the server never sends more: the transfer
  // was dropped, not waited out.
  jobs.reset();
  EXPECT_TRUE(events.sent(11).empty()) << "a cancelled job sends no end of its own";
  // Opened after the checks, so the server cannot have ended the transfer itself.
  gate->open();
}

}  // namespace
}  // namespace vok_desktop::setup
