// General work's records and the failure records: their JSON forms, key order, strict and
// lenient reading, slot ids and the owner's liveness.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "vok_orchestrate/record/general_work.hpp"
#include "vok_orchestrate/record/work_failure.hpp"
#include "vok_runtime/process/writer.hpp"

namespace vok_orchestrate::general {
namespace {

using testing::compact;
using testing::from_json;
using testing::text_error;
using testing::value_error;

// An absent owner is written as an explicit null, while the reader takes a null owner and a
// missing key as the same thing. Key order on reading doesn't matter, and an unknown key such as
// `extra` is skipped.
TEST(GeneralRecords, SlotWithoutOwnerWritesNullAndReadsTheSameWithoutTheKey) {
  const GeneralSlot slot{"wr-1", std::nullopt};
  EXPECT_EQ(compact(slot), R"({"receipt":"wr-1","owner":null})");
  EXPECT_EQ(*from_json<GeneralSlot>(R"({"receipt":"wr-1"})"), slot);
  EXPECT_EQ(*from_json<GeneralSlot>(R"({"owner":null,"receipt":"wr-1","extra":7})"), slot);
  // The array form is read by position, in the order the object form writes its keys: receipt
  // first, then owner.
  EXPECT_EQ(*from_json<GeneralSlot>(R"(["wr-1",null])"), slot);
  EXPECT_EQ(value_error<GeneralSlot>(R"({"owner":null})"), "missing field `receipt`");
  // Unknown keys are tolerated, but a repeated known key is an error, so neither "a" nor "b"
  // silently wins.
  EXPECT_EQ(text_error<GeneralSlot>(R"({"receipt":"a","receipt":"b"})"),
            "duplicate field `receipt`");
}

// Unlike the slot's owner, both token and pid are required; only pid_start may be missing, which
// reads as no start time.
TEST(GeneralRecords, OwnerKeysInOrderAndANullStart) {
  const GeneralOwner owner{"tok", 42, std::nullopt};
  EXPECT_EQ(compact(owner), R"({"token":"tok","pid":42,"pid_start":null})");
  EXPECT_EQ(*from_json<GeneralOwner>(R"({"pid":42,"token":"tok"})"), owner);
  // The start time needs more than 32 bits, and the round trip below must keep its last digit,
  // since liveness compares start times for identity.
  const GeneralSlot slot{"wr-2", GeneralOwner{"t", 7, 1700000000000001ULL}};
  EXPECT_EQ(compact(slot),
            R"({"receipt":"wr-2","owner":{"token":"t","pid":7,"pid_start":1700000000000001}})");
  EXPECT_EQ(*from_json<GeneralSlot>(compact(slot)), slot);
  EXPECT_EQ(value_error<GeneralOwner>(R"({"token":"t"})"), "missing field `pid`");
  // 4294967296 is 2^32, one above the largest u32. It must be refused and not wrapped to pid 0.
  EXPECT_EQ(value_error<GeneralOwner>(R"({"token":"t","pid":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
}

// An owner is identified by pid together with start time, because the system can hand a pid to a
// new process. The cases vary one part at a time: right pid and start, right pid with a wrong
// start, an exited pid, and a pid alone.
TEST(GeneralRecords, OwnerLivenessFollowsTheProcess) {
  const GeneralOwner self = GeneralOwner::self("tok");
  EXPECT_EQ(self.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(self.pid_start, vok_runtime::process::own_start());
  EXPECT_TRUE(self.alive());
  EXPECT_TRUE((GeneralSlot{"r", self}.owned()));
  EXPECT_FALSE((GeneralSlot{"r", std::nullopt}.owned()));

  // A start time that is not this process's own: another process under a reused pid.
  GeneralOwner reused = self;
  // The pid still names this living process, so only the start time can make alive() false. With
  // no recorded start the sum is 0 + 1, which still gives a present value to compare.
  reused.pid_start = self.pid_start.value_or(0) + 1;
  EXPECT_FALSE(reused.alive());

  // A process that has exited, with and without its start time.
  const pid_t child = ::fork();
  // _exit ends the child at once, without running exit handlers or flushing stdio buffers copied
  // from the test process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // The start time is read before waitpid because an exited child keeps its pid until its parent
  // reaps it. After the reaping there would be no process entry left to read.
  const auto start = vok_runtime::process::start_time(static_cast<std::uint32_t>(child));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const GeneralOwner gone{"tok", static_cast<std::uint32_t>(child), start};
  EXPECT_FALSE(gone.alive());
  // With no start time the answer rests on the pid alone, which no longer names a process once the
  // child has been reaped.
  EXPECT_FALSE((GeneralOwner{"tok", static_cast<std::uint32_t>(child), std::nullopt}.alive()));
  // Without a start time, plain process liveness: this process lives.
  EXPECT_TRUE((GeneralOwner{"tok", self.pid, std::nullopt}.alive()));
}

// The id is the first argument, a slash and the number in decimal. The last case is 2^32, which a
// 32-bit number would turn into "x/0".
TEST(GeneralRecords, SlotIds) {
  EXPECT_EQ(slot_id("c-1", 0), "c-1/0");
  EXPECT_EQ(slot_id("c-1", 3), "c-1/3");
  EXPECT_EQ(slot_id("x", 4294967296ULL), "x/4294967296");
}

// Every state is checked for its word, its JSON form in both directions and whether it is final.
// Deleted is the entry to watch: it is not final, although it stands after the finished states.
TEST(GeneralRecords, StateWordsAndFinalStates) {
  struct Case {
    GeneralWorkState state;
    std::string_view word;
    bool final;
  };
  const Case cases[] = {
      {GeneralWorkState::Pending, "pending", false},
      {GeneralWorkState::Starting, "starting", false},
      {GeneralWorkState::Running, "running", false},
      {GeneralWorkState::Completed, "completed", true},
      {GeneralWorkState::Failed, "failed", true},
      {GeneralWorkState::Cancelled, "cancelled", true},
      {GeneralWorkState::Interrupted, "interrupted", true},
      {GeneralWorkState::Deleted, "deleted", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(as_str(c.state), c.word);
    EXPECT_EQ(compact(c.state), "\"" + std::string(c.word) + "\"");
    EXPECT_EQ(*from_json<GeneralWorkState>("\"" + std::string(c.word) + "\""), c.state);
    EXPECT_EQ(is_final(c.state), c.final) << c.word;
  }
  // A word outside the list fails and is not mapped to a default state; the message names the
  // accepted words in the order of the table above.
  EXPECT_EQ(value_error<GeneralWorkState>(R"("done")"),
            "unknown variant `done`, expected one of `pending`, `starting`, `running`, "
            "`completed`, `failed`, `cancelled`, `interrupted`, `deleted`");
}

// Optional values are written as null and an empty output list as [], so a written result has the
// same eight keys whatever it holds. On reading, `outputs` must be present even when empty, while
// answer, error and time may be missing.
TEST(GeneralRecords, ResultWritesEveryKeyInOrderAndRequiresItsOutputs) {
  GeneralWorkResult result{"wr-1",       "c-1",  3,  GeneralWorkState::Failed,
                           std::nullopt, "boom", {}, std::nullopt};
  EXPECT_EQ(compact(result),
            R"({"receipt":"wr-1","conversation":"c-1","turn":3,"state":"failed","answer":null,)"
            R"("error":"boom","outputs":[],"at_ms":null})");
  EXPECT_EQ(*from_json<GeneralWorkResult>(compact(result)), result);
  result.answer = "fine";
  result.outputs.push_back(record::ArtifactRef{"a1", "report.md", "document"});
  result.at_ms = 1700000000000ULL;
  EXPECT_EQ(*from_json<GeneralWorkResult>(compact(result)), result);
  // The array form takes the eight fields by position, with the state still given as its word and
  // each output as an object.
  EXPECT_EQ(*from_json<GeneralWorkResult>(
                R"(["wr-1","c-1",3,"failed","fine","boom",[{"id":"a1","name":"report.md",)"
                R"("kind":"document"}],1700000000000])"),
            result);
  EXPECT_EQ(value_error<GeneralWorkResult>(
                R"({"receipt":"r","conversation":"c","turn":0,"state":"completed"})"),
            "missing field `outputs`");
  // The other required fields are present here, so the state word is what gets refused.
  EXPECT_EQ(value_error<GeneralWorkResult>(
                R"({"receipt":"r","conversation":"c","turn":0,"state":"finished","outputs":[]})"),
            "unknown variant `finished`, expected one of `pending`, `starting`, `running`, "
            "`completed`, `failed`, `cancelled`, `interrupted`, `deleted`");
  // Answer, error and time may be left out.
  EXPECT_EQ(from_json<GeneralWorkResult>(
                R"({"receipt":"r","conversation":"c","turn":0,"state":"completed","outputs":[]})")
                ->answer,
            std::nullopt);
}

// The `kind` word decides which second key is allowed: `run` for automation, `task` for task and
// `receipt` for general. Unlike the slot and the result, this form refuses extra keys.
TEST(WorkRunRefs, FormsAndStrictReading) {
  EXPECT_EQ(compact(WorkRunRef::automation("run-1")), R"({"kind":"automation","run":"run-1"})");
  EXPECT_EQ(compact(WorkRunRef::task("t-1")), R"({"kind":"task","task":"t-1"})");
  EXPECT_EQ(compact(WorkRunRef::general("wr-1")), R"({"kind":"general","receipt":"wr-1"})");
  // The kind may come after the key it governs, so a reader can't rely on seeing it first.
  EXPECT_EQ(*from_json<WorkRunRef>(R"({"task":"t-1","kind":"task"})"), WorkRunRef::task("t-1"));
  // id() returns the identifier alone, whichever kind holds it.
  EXPECT_EQ(WorkRunRef::general("wr-9").id(), "wr-9");
  EXPECT_EQ(WorkRunRef::automation("r").id(), "r");

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Where two things are wrong, the table fixes which is reported: a general reference with `task`
  // names the unknown field, not the missing `receipt`.
  const Case cases[] = {
      {R"({"kind":"task","task":"t","note":"x"})", "unknown field `note`, expected `task`"},
      {R"({"kind":"run","run":"r"})",
       "unknown variant `run`, expected one of `automation`, `task`, `general`"},
      {R"({"kind":"general","task":"t"})", "unknown field `task`, expected `receipt`"},
      {R"({"kind":"general"})", "missing field `receipt`"},
      {R"({"task":"t"})", "missing field `kind`"},
      {R"({"kind":"task","task":7})", "invalid type: integer `7`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<WorkRunRef>(c.text), c.error) << c.text;
  EXPECT_EQ(text_error<WorkRunRef>(R"({"kind":"task","task":"a","task":"b"})"),
            "duplicate field `task`");
}

// The run is nested in its own tagged form, and both flags are written even when false.
TEST(WorkFailures, KeysInOrder) {
  const WorkFailure failure{WorkRunRef::task("t-1"), "v1:ab", "Could not finish", false, false};
  EXPECT_EQ(compact(failure),
            R"({"run":{"kind":"task","task":"t-1"},"digest":"v1:ab","error":"Could not finish",)"
            R"("resolved":false,"interrupted":false})");
}

// The outer record ignores `extra`, but the run nested inside it is still a WorkRunRef, whose own
// reading refuses unknown keys.
TEST(Resolutions, KeysInOrderEveryKeyRequiredExtrasIgnored) {
  const Resolution resolution{"w-1", "user", WorkRunRef::general("wr-1"), "v1:cd", 12};
  EXPECT_EQ(compact(resolution),
            R"({"work":"w-1","user":"user","run":{"kind":"general","receipt":"wr-1"},)"
            R"("digest":"v1:cd","at_ms":12})");
  EXPECT_EQ(*from_json<Resolution>(
                R"({"at_ms":12,"digest":"v1:cd","run":{"kind":"general","receipt":"wr-1"},)"
                R"("user":"user","work":"w-1","extra":true})"),
            resolution);
  EXPECT_EQ(value_error<Resolution>(
                R"({"work":"w","user":"u","run":{"kind":"task","task":"t"},"digest":"d"})"),
            "missing field `at_ms`");
  // A negative time is refused, where a plain conversion to u64 would turn -1 into the largest
  // value.
  EXPECT_EQ(value_error<Resolution>(R"({"work":"w","user":"u","run":{"kind":"task","task":"t"},)"
                                    R"("digest":"d","at_ms":-1})"),
            "invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace vok_orchestrate::general
