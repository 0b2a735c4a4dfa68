// Traces: the sanitiser, the writer with both sinks and its budget, two processes writing
// one session, the reader, and trace pictures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "drovik_core/perform/artifacts.hpp"
#include "drovik_core/session/ref_store.hpp"
#include "drovik_core/trace/sanitize.hpp"
#include "drovik_core/trace/trace.hpp"
#include "drovik_core/trace/trace_read.hpp"
#include "fake_desktop.hpp"
#include "manual_clock.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace trace_test {

using namespace drovik_core;
using namespace drovik_core::trace;
namespace json = vok_core::json;

std::vector<json::Value> lines_of(const std::filesystem::path& file) {
  std::vector<json::Value> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(json::Value::parse(line));
  return out;
}

// The length of the next line of the same event as `last`, line feed included: only its
// "seq" differs, by one.
std::uint64_t next_line_length(const json::Value& last) {
  const auto seq = last["seq"].get<std::uint64_t>();
  return json::dump(last).size() + 1 + std::to_string(seq + 1).size() - std::to_string(seq).size();
}

std::filesystem::path private_dir(const vok_test::TempDir& dir, const char* name) {
  const auto p = dir / name;
  std::filesystem::create_directories(p);
  ::chmod(p.c_str(), 0700);
  return p;
}

TEST(Sanitize, KeysDecideByWords) {
  for (const char* k : {"Key", "KEY", "actions", "title", "windowTitle", "window_title",
                        "WINDOW-TITLE", "app_name", "appName", "valueCount", "text_len", "URLValue",
                        "subrole", "classes", "item2Name", "password"})
    EXPECT_TRUE(is_sensitive_trace_key(k)) << k;
  for (const char* k : {"action", "key_code", "available_actions", "api_key", "role", "bounds",
                        "pid", "filename", "titles", "\u00e9t\u00e9", "Ab"})
    EXPECT_FALSE(is_sensitive_trace_key(k)) << k;
  const json::Value in = {{"name", nullptr},
                          {"title", ""},
                          {"value", {1, 2}},
                          {"list", {{{"label", "x"}, {"pid", 3}}}},
                          {"details", {{"description", {{"a", 1}}}}},
                          {"message", "Multiple windows have the exact title 'Quarterly report'"}};
  EXPECT_EQ(
      sanitize_trace_value(in).dump(),
      R"({"name":null,"title":{"redacted":true},"value":{"redacted":true},"list":[{"label":{"redacted":true},"pid":3}],"details":{"description":{"redacted":true}},"message":"Multiple windows have the exact title '[redacted]'"})");
}

// Everything from the first opening quote to the last closing one is redacted, so a title
// that holds a quote of its own leaks nothing; a quote inside a word is no delimiter, and an
// opening quote without a closing one hides the rest.
TEST(Sanitize, QuotedSegmentsHideTitlesThatHoldQuotes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Multiple windows have the exact title 'Bob's Report'",
       "Multiple windows have the exact title '[redacted]'"},
      {"Window 'Rock 'n' Roll' is gone", "Window '[redacted]' is gone"},
      {"Can't find window 'Tom's'.", "Can't find window '[redacted]'."},
      {"title 'A \"b' and name \"b' c\" here", "title '[redacted]\" here"},
      {"say \"hi\" and 'x' or 'unclosed", "say \"[redacted]' or '[redacted]"},
      {"Window 'unclosed title", "Window '[redacted]"},
      {"a lone ' quote", "a lone '[redacted]"},
      {"it's nobody's", "it's nobody's"},
      {"no quotes at all", "no quotes at all"},
      {"'whole'", "'[redacted]'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_quoted(in), out) << in;
}

TEST(TraceWriter, WithoutSinkNothingIsBuiltOrTouched) {
  const TraceConfig config;
  bool built = false;
  EXPECT_TRUE(config.emit_lazy("x", std::nullopt, [&] {
    built = true;
    return json::Value::object();
  }));
  EXPECT_FALSE(built);
  EXPECT_FALSE(config.has_sink());
}

TEST(TraceWriter, FileSinkWritesTheMetaLineThenEvents) {
  vok_test::TempDir dir;
  const auto file = private_dir(dir, "t") / "trace.jsonl";
  const auto config = TraceConfig::to_file(file, true);
  ASSERT_TRUE(config.emit("ref.resolve.ok", std::string("s1"),
                          {{"ref", "<button>"}, {"seq", 99}, {"title", "T"}}));
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "trace.meta");
  EXPECT_EQ(lines[0]["os"], "linux");
  EXPECT_EQ(lines[0]["schema"], 1);
  EXPECT_EQ(lines[0]["session_id"], "s1");
  EXPECT_EQ(lines[1]["seq"].get<std::uint64_t>(), lines[0]["seq"].get<std::uint64_t>() + 1);
  // A field named like the envelope keeps its place and takes the envelope's value.
  std::vector<std::string> keys;
  for (const auto& [k, _] : lines[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ref", "seq", "title", "event", "ts_ms", "writer_pid",
                                            "writer_proc_start_ms", "session_id"}));
  EXPECT_EQ(lines[1]["title"], (json::Value{{"redacted", true}}));
  // A file that already holds lines gets no second meta line.
  const auto again = TraceConfig::to_file(file, true);
  ASSERT_TRUE(again.emit("x", std::nullopt, json::Value::array({1})));
  const auto after = lines_of(file);
  EXPECT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2].size(), 5u);  // fields given as a list: the envelope alone
}

// A wall clock before 1970 fails every line at its "ts_ms": the caller hears of it when
// recording is strict, the log when it is best effort; nothing is written either way.
TEST(TraceWriter, AClockBeforeTheEpochFailsTheLine) {
  vok_test::TempDir dir;
  const auto file = private_dir(dir, "t") / "trace.jsonl";
  trace::set_wall_clock_for_testing([]() -> std::int64_t { return -1; });
  const auto strict = TraceConfig::to_file(file, true).emit("x", std::nullopt, json::Value{});
  vok_os::log::Capture capture;
  const auto best = TraceConfig::to_file(file, false).emit("x", std::nullopt, json::Value{});
  const auto warnings = capture.events();
  trace::set_wall_clock_for_testing(nullptr);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().display(), "wall clock reads before the Unix epoch");
  EXPECT_TRUE(best);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "trace write failed: wall clock reads before the Unix epoch");
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST(TraceWriter, UnsafeFilesAreRefusedEvenInBestEffort) {
  vok_test::TempDir dir;
  const auto file = dir.write("t/trace.jsonl", "", 0640);
  ::chmod((dir / "t").c_str(), 0700);
  const auto config = TraceConfig::to_file(file, false);
  for (int i = 0; i < 2; ++i) {
    const auto r = config.emit("x", std::nullopt, json::Value::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Trace path must be a private user-owned regular file with one link");
  }
  EXPECT_TRUE(config.has_sink());
}

TEST(TraceWriter, BestEffortGivesUpOnAMissingFolderStrictKeepsTrying) {
  vok_test::TempDir dir;
  const auto missing = dir / "nowhere" / "trace.jsonl";
  const auto best = TraceConfig::to_file(missing, false);
  vok_os::log::Capture capture;
  EXPECT_TRUE(best.emit("x", std::nullopt, json::Value::object()));
  EXPECT_TRUE(best.emit("x", std::nullopt, json::Value::object()));
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_TRUE(capture.events()[0].message.starts_with("trace open failed: IO error: "));
  EXPECT_FALSE(best.has_sink());
  const auto strict = TraceConfig::to_file(missing, true);
  EXPECT_FALSE(strict.emit("x", std::nullopt, json::Value::object()));
  EXPECT_FALSE(strict.emit("x", std::nullopt, json::Value::object()));
}

TEST(TraceWriter, EventSizeEstimate) {
  std::uint64_t allowance = 22;
  EXPECT_TRUE(value_fits(json::Value{{"a", "xy"}}, allowance));
  EXPECT_EQ(allowance, 0u);
  vok_test::TempDir dir;
  const auto config = TraceConfig::to_file(private_dir(dir, "t") / "f.jsonl", true);
  EXPECT_TRUE(config.emit(std::string(174'677, 'e'), std::nullopt, json::Value::object()));
  EXPECT_EQ(
      config.emit(std::string(174'678, 'e'), std::nullopt, json::Value::object()).error().display(),
      "Trace event exceeds the maximum supported event size");
}

// A line that brings the file to exactly 64 MiB is written; the next is refused and nothing
// of it is written. The file is grown sparsely: only its size counts.
TEST(TraceWriter, FileSizeLimitIsInclusive) {
  vok_test::TempDir dir;
  const auto file = private_dir(dir, "t") / "trace.jsonl";
  const auto config = TraceConfig::to_file(file, true);
  ASSERT_TRUE(config.emit("a", std::nullopt, json::Value::object()));
  const std::uint64_t length = next_line_length(lines_of(file).back());
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(67'108'864 - length)), 0);
  ASSERT_TRUE(config.emit("a", std::nullopt, json::Value::object()));
  EXPECT_EQ(std::filesystem::file_size(file), 67'108'864u);
  const auto r = config.emit("a", std::nullopt, json::Value::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Trace file reached the maximum supported size");
  EXPECT_EQ(std::filesystem::file_size(file), 67'108'864u);
}

TEST(TraceWriter, SessionFolderKeepsItsLedger) {
  vok_test::TempDir dir;
  const auto folder = private_dir(dir, "trace");
  const auto config = TraceConfig::to_session_directory(folder, true);
  ASSERT_TRUE(config.emit("a", std::nullopt, json::Value::object()));
  ASSERT_TRUE(config.emit("b", std::nullopt, json::Value::object()));
  const auto segment = segment_path_for_dir(folder);
  const auto size = std::filesystem::file_size(segment);
  const auto ledger = json::Value::parse(vok_test::read_file(folder / ".trace-usage.json"));
  // Three lines (meta, a, b); the lock, the ledger and the segment.
  EXPECT_EQ(ledger, (json::Value{size, 3, 3}));
  EXPECT_EQ(vok_test::mode_of(folder / ".trace-usage.json"), 0600u);
}

// A missing ledger is counted again from the folder; one that cannot be parsed refuses
// every emission to the folder and stays as it is.
TEST(TraceWriter, AMissingLedgerIsRebuiltAnUnreadableOneRefuses) {
  vok_test::TempDir dir;
  const auto folder = private_dir(dir, "trace");
  const auto ledger = folder / ".trace-usage.json";
  ASSERT_TRUE(TraceConfig::to_session_directory(folder, true)
                  .emit("a", std::nullopt, json::Value::object()));
  for (const char* damaged : {"", "[1,2", "garbage", "[1,2,-3]"}) {
    vok_test::write_file(ledger, damaged);
    ::chmod(ledger.c_str(), 0600);
    const auto before = lines_of(segment_path_for_dir(folder)).size();
    const auto r = TraceConfig::to_session_directory(folder, true)
                       .emit("b", std::nullopt, json::Value::object());
    ASSERT_FALSE(r) << damaged;
    EXPECT_TRUE(r.error().is_json()) << damaged << ": " << r.error().display();
    EXPECT_EQ(vok_test::read_file(ledger), damaged);
    EXPECT_EQ(lines_of(segment_path_for_dir(folder)).size(), before);
  }
  std::filesystem::remove(ledger);
  const auto r = TraceConfig::to_session_directory(folder, true)
                     .emit("b", std::nullopt, json::Value::object());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(json::Value::parse(vok_test::read_file(ledger))[0].get<std::uint64_t>(),
            std::filesystem::file_size(segment_path_for_dir(folder)));
}

// Each of the ledger's three limits takes a line that reaches it exactly and refuses the next,
// leaving the ledger as it was.
TEST(TraceWriter, SessionLimitsAreInclusive) {
  vok_test::TempDir dir;
  const auto folder = private_dir(dir, "trace");
  const auto ledger = folder / ".trace-usage.json";
  const auto config = TraceConfig::to_session_directory(folder, true);
  ASSERT_TRUE(config.emit("a", std::nullopt, json::Value::object()));
  const auto line_count = [&] { return lines_of(segment_path_for_dir(folder)).size(); };
  const auto set = [&](std::uint64_t bytes, std::uint64_t events, std::uint64_t entries) {
    vok_test::write_file(ledger, fmt::format("[{},{},{}]", bytes, events, entries));
    ::chmod(ledger.c_str(), 0600);
  };
  const std::string refused = "Session trace reached its reader-compatible recording limit";

  set(0, 99'999, 3);
  ASSERT_TRUE(config.emit("a", std::nullopt, json::Value::object()));
  EXPECT_EQ(json::Value::parse(vok_test::read_file(ledger))[1], 100'000);
  const std::string full = vok_test::read_file(ledger);
  const auto before = line_count();
  EXPECT_EQ(config.emit("a", std::nullopt, json::Value::object()).error().display(), refused);
  EXPECT_EQ(vok_test::read_file(ledger), full);
  EXPECT_EQ(line_count(), before);

  // The refused line took a seq: a line written now is the one the next is measured by.
  set(0, 0, 3);
  ASSERT_TRUE(config.emit("a", std::nullopt, json::Value::object()));
  const std::uint64_t length = next_line_length(lines_of(segment_path_for_dir(folder)).back());
  set(33'554'432 - length, 0, 3);
  ASSERT_TRUE(config.emit("a", std::nullopt, json::Value::object()));
  EXPECT_EQ(json::Value::parse(vok_test::read_file(ledger))[0], 33'554'432u);
  EXPECT_FALSE(config.emit("a", std::nullopt, json::Value::object()));

  // A new segment counts as an entry: a second folder's first emission.
  const auto other = private_dir(dir, "other");
  for (const std::uint64_t entries : {4079u, 4080u}) {
    vok_test::write_file(other / ".trace-usage.json", fmt::format("[0,0,{}]", entries));
    ::chmod((other / ".trace-usage.json").c_str(), 0600);
    const auto r = TraceConfig::to_session_directory(other, true)
                       .emit("a", std::nullopt, json::Value::object());
    EXPECT_EQ(r.has_value(), entries == 4079u) << entries;
    if (r) std::filesystem::remove(segment_path_for_dir(other));
  }
}

// A folder of 4,079 entries is counted again with the ledger to come (4,080); one more entry
// is refused.
TEST(TraceWriter, RebuildCountsEntriesUpToTheLimit) {
  vok_test::TempDir dir;
  const auto folder = private_dir(dir, "trace");
  for (int i = 0; i < 4079; ++i) vok_test::write_file(folder / fmt::format("f{}", i), "");
  const auto counted = initial_usage(folder);
  ASSERT_TRUE(counted) << counted.error().display();
  EXPECT_EQ(counted->entries, 4080u);
  vok_test::write_file(folder / "one-more", "");
  EXPECT_EQ(initial_usage(folder).error().display(),
            "Session trace has too many directory entries to continue recording");
}

TEST(TraceWriter, TwoProcessesShareOneSessionBudget) {
  vok_test::TempDir dir;
  const auto folder = private_dir(dir, "trace");
  const auto run = [&](const char* count) {
    auto child = vok_test::ChildProcess(vok_test::beside_test("drovik_core_test_child"),
                                        {"trace", folder.string(), count});
    EXPECT_EQ(child.line(), "traced");
    EXPECT_EQ(child.finish(), 0);
  };
  run("20");
  run("20");
  const auto merged = *read_merged_for_command(folder, {}, {});
  EXPECT_EQ(merged.segments.size(), 2u);
  EXPECT_EQ(merged.total_events, 42u);  // two meta lines and forty events
  EXPECT_TRUE(merged.warnings.empty());
  const auto ledger = json::Value::parse(vok_test::read_file(folder / ".trace-usage.json"));
  std::uint64_t bytes = 0;
  for (const auto& s : merged.segments)
    bytes += std::filesystem::file_size(folder / (s.name + ".jsonl"));
  EXPECT_EQ(ledger, (json::Value{bytes, 42, 4}));
}

// The budget lock keeps a second process out of the ledger while one holds it: the other's
// strict emission fails at the lock's 50 ms instead of interleaving its update.
TEST(TraceWriter, BudgetLockExcludesAnotherProcess) {
  vok_test::TempDir dir;
  const auto folder = private_dir(dir, "trace");
  {
    const auto held = RefStoreLock::acquire_with_deadline(folder / ".trace-budget.lock",
                                                          *Deadline::detached_after(1000));
    ASSERT_TRUE(held);
    auto child = vok_test::ChildProcess(vok_test::beside_test("drovik_core_test_child"),
                                        {"trace", folder.string(), "1"});
    EXPECT_EQ(child.line(), "error: Operation exceeded its deadline");
    child.finish();
  }
  auto child = vok_test::ChildProcess(vok_test::beside_test("drovik_core_test_child"),
                                      {"trace", folder.string(), "1"});
  EXPECT_EQ(child.line(), "traced");
}

// Another writer holding the trace file's lock delays an emission at most until its
// deadline: it fails (strict) instead of waiting for ever.
TEST(TraceWriter, FileLockWaitEndsAtTheDeadline) {
  vok_test::TempDir dir;
  const auto file = private_dir(dir, "t") / "trace.jsonl";
  const auto config = TraceConfig::to_file(file, true);
  ASSERT_TRUE(config.emit("first", std::nullopt, json::Value::object()));
  const int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  const auto r =
      config.emit("second", std::nullopt, json::Value::object(), *Deadline::detached_after(40));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().adapter()->code(), ErrorCode::timeout);
  EXPECT_EQ((*r.error().adapter()->details())["purpose"], "trace file lock");
  ::close(other);
  EXPECT_TRUE(config.emit("third", std::nullopt, json::Value::object()));
}

TEST(TraceReader, SegmentNames) {
  EXPECT_EQ(parse_segment_filename("007-001.jsonl")->pid, 7u);
  for (const char* n :
       {"7-5.tmp.jsonl", "-5.jsonl", "7-.jsonl", "a7-5.jsonl", "4294967296-1.jsonl", "7-5.json"})
    EXPECT_FALSE(parse_segment_filename(n)) << n;
}

TEST(TraceReader, MergesFiltersAndWarns) {
  vok_test::TempDir dir;
  const auto folder = private_dir(dir, "trace");
  vok_test::write_file(folder / "42-999.jsonl",
                       "{\"event\":\"action.a\",\"ts_ms\":5}\n"
                       "\n"
                       "not json\n"
                       "{\"event\":\"command.end\",\"command\":\"c\",\"ts_ms\":6}\n"
                       "{\"event\":\"action.b\",\"ts_ms\":1}\n"
                       "{\"event\":\"torn\"");
  vok_test::write_file(folder / "7-1.jsonl",
                       "{\"event\":\"action.c\",\"ts_ms\":5,\"segment\":\"mine\"}\n"
                       "{\"event\":\"other\",\"ts_ms\":9}\n");
  vok_test::write_file(folder / "notes.txt", "x");
  vok_test::write_file(folder / ".trace-usage.json", "[1,1,1]");
  std::filesystem::create_directories(folder / "screens");
  const auto all = *read_merged_for_command(folder, {}, {});
  EXPECT_EQ(all.total_events, 5u);
  ASSERT_EQ(all.segments.size(), 2u);
  EXPECT_EQ(all.segments[0].name, "42-999");
  EXPECT_EQ(all.segments[0].malformed_lines, 2u);
  // Equal timestamps go by pid; each segment keeps its own order though its times go back.
  std::vector<std::string> order;
  for (const auto& e : all.events) order.push_back((*e)["event"].get<std::string>());
  EXPECT_EQ(order,
            (std::vector<std::string>{"action.c", "action.a", "command.end", "action.b", "other"}));
  EXPECT_EQ((*all.events[0])["segment"], "mine");
  EXPECT_EQ((*all.events[0])["writer_pid"], 7);
  ASSERT_EQ(all.warnings.size(), 2u);
  EXPECT_EQ(all.warnings[0].message, "Ignoring foreign file in trace directory: notes.txt");
  EXPECT_EQ(all.warnings[1].message, "Unpaired command.end for 'c' in segment 42-999");
  const auto tail = *read_merged_for_command(folder, {"action.", 2}, {});
  EXPECT_EQ(tail.matched_events, 3u);
  EXPECT_EQ(tail.returned_events, 2u);
  EXPECT_TRUE(tail.truncated);
  // An empty prefix filters nothing, an event without a text name included, and still counts.
  vok_test::write_file(folder / "8-1.jsonl", "{\"ts_ms\":2}\n{\"event\":3,\"ts_ms\":3}\n");
  const auto everything = *read_merged_for_command(folder, {"", 0}, {});
  EXPECT_EQ(everything.total_events, 7u);
  EXPECT_EQ(everything.matched_events, 7u);
  EXPECT_EQ(everything.returned_events, 7u);
  EXPECT_EQ(read_merged_for_command(dir / "none", {}, {}).error().display(),
            "Trace directory does not exist");
}

TEST(TraceReader, OwnRunningCommandIsNotUnpaired) {
  vok_test::TempDir dir;
  const auto folder = private_dir(dir, "trace");
  vok_test::write_file(
      folder / "5-1.jsonl",
      "{\"event\":\"command.start\",\"command\":\"look\",\"writer_proc_start_ms\":77}\n");
  EXPECT_TRUE(read_merged_for_command(folder, {}, {5, 77, std::string("look")})->warnings.empty());
  EXPECT_EQ(read_merged_for_command(folder, {}, {6, 77, std::string("look")})->warnings[0].message,
            "Unpaired command.start for 'look' in segment 5-1");
}

TEST(TraceReader, EventLimitEndsTheRead) {
  vok_test::TempDir dir;
  const auto folder = private_dir(dir, "trace");
  std::string many;
  for (int i = 0; i < 100'001; ++i) many += "{}\n";
  vok_test::write_file(folder / "1-1.jsonl", many);
  EXPECT_EQ(read_merged_for_command(folder, {std::nullopt, 10}, {}).error().display(),
            "Trace exceeds the safety limit of 100,000 events");
}

struct TracedSession {
  vok_test::TempDir dir;
  vok_test::EnvGuard env{"DROVIK_HOME"};
  CommandContext context;
  TracedSession() {
    env.set("DROVIK_HOME", dir.path().string());
    const auto folder = dir / "sessions" / "s1" / "trace";
    std::filesystem::create_directories(folder);
    for (auto p = folder; p != dir.path(); p = p.parent_path()) ::chmod(p.c_str(), 0700);
    context.session_id = "s1";
    context.trace = TraceConfig::to_session_directory(folder, true);
    context.artifacts = true;
  }
  std::filesystem::path trace() const { return dir / "sessions" / "s1" / "trace"; }
};

RefEntry target() {
  RefEntry e;
  e.pid = 42;
  e.process_instance = "fake-proc-v1:42:1";
  e.source.window_id = "w-1";
  e.identity.role = "button";
  return e;
}

TEST(TraceArtifacts, PicturesAreBudgetedAndNamed) {
  TracedSession s;
  drovik_fake::FakeDesktop desktop;
  const Deadline d = *Deadline::detached_after(2000);
  const auto pre = capture_action_screenshot(s.context, desktop, target(), "pre", d);
  ASSERT_TRUE(std::holds_alternative<Captured>(pre)) << std::get<Skipped>(pre).reason;
  EXPECT_TRUE(std::get<Captured>(pre).path.starts_with("screens/42-"));
  EXPECT_TRUE(std::get<Captured>(pre).path.ends_with("-pre.png"));
  ASSERT_TRUE(emit_action_artifacts(s.context, "<button>", pre, Skipped{"deadline"}));
  const auto merged = *read_merged_for_command(s.trace(), {std::string("action.artifacts"), 0}, {});
  ASSERT_EQ(merged.events.size(), 1u);
  EXPECT_EQ((*merged.events[0])["screenshot_pre"], std::get<Captured>(pre).path);
  EXPECT_EQ((*merged.events[0])["skipped_post"], "deadline");
  RefEntry no_window = target();
  no_window.source.window_id.reset();
  EXPECT_EQ(
      std::get<Skipped>(capture_action_screenshot(s.context, desktop, no_window, "pre", d)).reason,
      "exact_target_unavailable");
  CommandContext off = s.context;
  off.artifacts = false;
  EXPECT_EQ(std::get<Skipped>(capture_action_screenshot(off, desktop, target(), "pre", d)).reason,
            "disabled");
}

TEST(TraceArtifacts, LedgerIsRebuiltAndLimitsHold) {
  TracedSession s;
  const auto folder = s.trace();
  for (int i = 0; i < 3; ++i)
    s.dir.write("sessions/s1/trace/screens/p" + std::to_string(i) + ".png", "0123456789", 0600);
  s.dir.write("sessions/s1/trace/refmaps/r.json", "1234567", 0600);
  std::filesystem::create_directories(folder / "screens" / "sub");
  ::chmod((folder / "screens").c_str(), 0700);
  const auto rebuilt = std::get<ArtifactUsage>(load_usage(folder));
  EXPECT_EQ(rebuilt.screenshot_bytes, 30u);
  EXPECT_EQ(rebuilt.screenshot_count, 3u);
  EXPECT_EQ(rebuilt.refmap_bytes, 7u);
  vok_test::write_file(folder / ".artifact-usage.json",
                       R"({"screenshot_bytes":0,"screenshot_count":4294967296,"refmap_bytes":0})");
  EXPECT_EQ(std::get<ArtifactUsage>(load_usage(folder)).screenshot_count, 3u);
  vok_test::write_file(folder / ".artifact-usage.json",
                       R"({"screenshot_bytes":0,"screenshot_count":199,"refmap_bytes":0})");
  const Deadline d = *Deadline::detached_after(2000);
  EXPECT_FALSE(write_screenshot(folder, folder / "screens" / "a.png", "x", d));
  EXPECT_EQ(write_screenshot(folder, folder / "screens" / "b.png", "x", d), "count_budget");
  std::filesystem::create_symlink("p0.png", folder / "screens" / "link");
  ::unlink((folder / ".artifact-usage.json").c_str());
  EXPECT_EQ(std::get<std::string>(load_usage(folder)), "scan_failed");
}

}  // namespace trace_test
