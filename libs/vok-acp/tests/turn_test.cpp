// The turn record: updates folded into the answer, the tool events and the cost; the
// approval requests made from tool calls and the option answered to the agent.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_acp/client/turn.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/approval/request.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
using vok_acp::client::Turn;
using vok_orchestrate::core::worker::WorkerJob;
using vok_runtime::approval::ApprovalDecision;
using vok_runtime::approval::ApprovalRequest;

// Text that does not parse fails the test but yields a null value, so the empty result is never
// dereferenced.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(Turn, FoldsUpdatesIntoAnswerEventsAndCost) {
  Turn turn("/tmp", "Codex", false);
  std::vector<std::string> events;
  WorkerJob job;
  job.on_event = [&](const vok_runtime::events::HarnessEvent& e) {
    events.push_back(json::to_text(e).value_or("?"));
  };
  // The image, the unknown id "never", the status "in_progress" and the numeric `sessionUpdate`
  // must all pass without an event or an error. What remains for t1 is one call, one failure and
  // one completion.
  for (
      const char* u : {
          R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"A "}})",
          R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}})",
          R"({"sessionUpdate":"tool_call","toolCallId":"t1"})",
          R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed","title":"Nope"})",
          R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})",
          R"({"sessionUpdate":"tool_call_update","toolCallId":"never","status":"completed"})",
          R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress"})",
          R"({"sessionUpdate":"usage_update","cost":{"amount":0.5}})",
          R"({"sessionUpdate":"usage_update","cost":{"amount":0.75}})",
          R"({"sessionUpdate":7})",
          R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":" C "}})",
      })
    turn.update(parsed(u), job);
  // Text said before a tool call is dropped once more text follows the call, so "A " is gone. The
  // rest is trimmed.
  EXPECT_EQ(turn.answer(), "C");
  // Each cost is a running total, so the last one replaces the earlier: 0.75 gives 750000, where a
  // sum would give 1250000.
  EXPECT_EQ(turn.cost(), std::optional<std::uint64_t>(750000));
  ASSERT_EQ(events.size(), 3u);
  // A call that names neither kind nor title is reported as "program.other" with an empty title.
  EXPECT_EQ(events[0],
            R"({"type":"tool_call","id":"t1","action":"program.other","input":{"title":""}})");
  EXPECT_NE(events[1].find(R"("ok":false,"summary":"Nope")"), std::string::npos) << events[1];
  EXPECT_NE(events[1].find(R"("error":"Nope")"), std::string::npos) << events[1];
  // The completing update has no title of its own; "Nope" was kept from the failed one before it.
  EXPECT_NE(events[2].find(R"("ok":true,"summary":"Nope")"), std::string::npos) << events[2];

  Turn ending("/tmp", "Codex", false);
  ending.update(parsed(R"({"sessionUpdate":"agent_message_chunk","content":{"text":" T "}})"), job);
  ending.update(parsed(R"({"sessionUpdate":"tool_call","toolCallId":"x","kind":"read"})"), job);
  ending.update(parsed(R"({"sessionUpdate":"usage_update","cost":{"amount":-1}})"), job);
  // No text follows the tool call here, so the answer falls back to what was said before it. The
  // chunk also lacks a content type and still counts.
  EXPECT_EQ(ending.answer(), "T");
  // A negative amount is reported as a cost of zero, not as an unknown cost.
  EXPECT_EQ(ending.cost(), std::optional<std::uint64_t>(0));
}

TEST(Permission, RequestsFromToolCalls) {
  vok_test::TempDir tmp;
  // The cases paste this path into their calls, so it must be the resolved one, or files of the
  // project could seem to lie outside it.
  const fs::path project = fs::canonical(tmp.path());
  fs::create_directories(project / "src");
  vok_test::write_file(project / "src/a.txt", "a");
  vok_test::write_file(project / "b.txt", "b");
  // Even a link whose target is inside the project gets no lasting grant: its case expects to be
  // asked each time.
  fs::create_symlink(project / "b.txt", project / "link.txt");
  const std::string p = project.string();
  struct Case {
    std::string call;
    std::string action, preview, grant;
    bool each_time;
  };
  // Files inside the project are made relative and sorted, so the same set gives the same grant
  // class in whatever order the agent lists it. One path outside, a ".." or a link leaves the bare
  // action and asks each time. For commands, the shell wrapper and a "cd" into the project itself
  // are removed, while "cd /tmp" stays because it changes where the command runs. An edit that
  // names no file falls to "program.other".
  const Case cases[] = {
      {R"({"kind":"edit","locations":[{"path":")" + p + R"(/src/a.txt"},{"path":")" + p +
           R"(/b.txt"}]})",
       "program.change", "Change b.txt, src/a.txt", "program.change:b.txt src/a.txt", false},
      {R"({"kind":"edit","locations":[{"path":"/etc/passwd"},{"path":"b.txt"}]})", "program.change",
       "Change /etc/passwd, b.txt", "program.change", true},
      {R"({"kind":"delete","rawInput":{"file_path":"new/not-yet.txt"}})", "program.change",
       "Remove new/not-yet.txt", "program.change:new/not-yet.txt", false},
      {R"({"kind":"move","locations":[{"path":"link.txt"}]})", "program.change", "Move link.txt",
       "program.change", true},
      {R"({"kind":"edit","locations":[{"path":"../b.txt"}]})", "program.change", "Change ../b.txt",
       "program.change", true},
      {R"({"kind":"edit","locations":[{"path":"b.txt"}],"content":[{"type":"diff","oldText":"1\n2\n3\n","newText":"1\nX\n3\n"}]})",
       "program.change", "Change b.txt\n  - 2\n  + X", "program.change:b.txt", false},
      {R"({"kind":"execute","rawInput":{"command":["/bin/zsh","-lc","make test"]}})", "program.run",
       "Run make test", "program.run:make test@.", false},
      {R"({"kind":"execute","rawInput":{"command":["git","commit","-m","a b",""]}})", "program.run",
       "Run git commit -m 'a b' ''", "program.run:git commit -m 'a b' ''@.", false},
      {R"({"kind":"execute","rawInput":{"command":"cd )" + p + R"( && ls -l"}})", "program.run",
       "Run ls -l", "program.run:ls -l@.", false},
      {R"({"kind":"execute","rawInput":{"command":"cd . &&  ls"}})", "program.run", "Run ls",
       "program.run:ls@.", false},
      {R"({"kind":"execute","rawInput":{"command":"cd /tmp && ls"}})", "program.run",
       "Run cd /tmp && ls", "program.run:cd /tmp && ls@.", false},
      {R"({"kind":"fetch","title":"Look it up"})", "program.other", "Look it up", "program.other",
       true},
      {R"({"kind":"edit"})", "program.other", "something", "program.other", true},
  };
  for (const Case& c : cases) {
    const ApprovalRequest r = vok_acp::client::request(parsed(c.call), project, "Codex");
    EXPECT_EQ(r.action, c.action) << c.call;
    EXPECT_EQ(r.preview, c.preview) << c.call;
    EXPECT_EQ(r.grant_class, c.grant) << c.call;
    EXPECT_EQ(r.ask_each_time, c.each_time) << c.call;
    EXPECT_EQ(r.risk, vok_core::RiskTier::Mutate);
  }
  // Twenty changed lines show twelve and the count of the others.
  std::string old_text, new_text;
  // The doubled backslash puts the JSON escape \n into the text, since these strings are pasted
  // into a JSON literal below, where a raw newline would not parse.
  for (int i = 0; i < 10; ++i)
    old_text += "o" + std::to_string(i) + "\\n", new_text += "n" + std::to_string(i) + "\\n";
  const ApprovalRequest many = vok_acp::client::request(
      parsed(
          R"({"kind":"edit","locations":[{"path":"b.txt"}],"content":[{"type":"diff","oldText":")" +
          old_text + R"(","newText":")" + new_text + R"("}]})"),
      project, "Codex");
  // Ten removed and ten added lines make 20; with 12 shown, 8 are left to count.
  EXPECT_TRUE(many.preview.ends_with("\n  (8 more lines)")) << many.preview;
  EXPECT_EQ(many.summary, "Codex changes it");
}

// An approver that answers one decision and counts its questions.
struct Answers final : vok_runtime::approval::Approver {
  explicit Answers(ApprovalDecision d) : decision(d) {}
  std::optional<ApprovalDecision> decide(const ApprovalRequest&,
                                         const vok_os::sync::CancelToken&) override {
    ++asked;
    return decision;
  }
  // Public and changeable: the gate holds this same object, so a test can switch the answer
  // between two requests.
  ApprovalDecision decision;
  int asked = 0;
};

TEST(Permission, AnswersOneOfTheAgentsOptions) {
  vok_test::TempDir tmp;
  const fs::path project = fs::canonical(tmp.path());
  const std::string p = project.string();
  // "allow_always" stands first on purpose: taking the first option that allows would answer "A"
  // and fail the checks below.
  const std::string all_options =
      R"([{"kind":"allow_always","optionId":"A"},{"kind":"allow_once","optionId":"O"},{"kind":"reject_once","optionId":"R"}])";
  const std::string edit = R"({"toolCall":{"kind":"edit","locations":[{"path":")" + p +
                           R"(/x.txt"}]},"options":)" + all_options + "}";
  const std::string run =
      R"({"toolCall":{"kind":"execute","rawInput":{"command":"ls"}},"options":)" + all_options +
      "}";

  auto approver = std::make_shared<Answers>(ApprovalDecision::AllowSession);
  WorkerJob job;
  job.gate = std::make_shared<vok_runtime::approval::ApprovalGate>(approver);
  Turn turn(project, "Codex", false);
  // The approver allows for the session, yet the agent is told only "allow_once". The grant stays
  // on this side, so the agent has to keep asking and each request still passes through here.
  EXPECT_EQ(json::dump(*turn.permission(parsed(edit), job)),
            R"({"outcome":"selected","optionId":"O"})");
  EXPECT_EQ(json::dump(*turn.permission(parsed(edit), job)),
            R"({"outcome":"selected","optionId":"O"})");
  EXPECT_EQ(approver->asked, 1);  // the session grant answered the second

  // The command has another grant class than the edit, so the session grant does not cover it and
  // the approver is asked again.
  approver->decision = ApprovalDecision::Deny;
  EXPECT_EQ(json::dump(*turn.permission(parsed(run), job)),
            R"({"outcome":"selected","optionId":"R"})");
  // Only "allow_always" and another reject kind: an allowed request takes the reject.
  approver->decision = ApprovalDecision::AllowOnce;
  // With no "allow_once" on offer, even an allowed request is refused: the agent is never given a
  // lasting permission.
  const std::string odd =
      R"({"toolCall":{"kind":"execute","rawInput":{"command":"pwd"}},"options":[{"kind":"allow_always","optionId":"A"},{"kind":"reject_always","optionId":"RA"}]})";
  EXPECT_EQ(json::dump(*turn.permission(parsed(odd), job)),
            R"({"outcome":"selected","optionId":"RA"})");
  // A request without options leaves nothing to select, so the outcome is "cancelled".
  EXPECT_EQ(json::dump(*turn.permission(
                parsed(R"({"toolCall":{"kind":"execute","rawInput":{"command":"id"}}})"), job)),
            R"({"outcome":"cancelled"})");

  // Changes without asking pass the gate by for changes inside only; no gate denies.
  WorkerJob alone;
  // This job has no gate. The edit inside the project is allowed by the flag alone, while the
  // command is not a change, needs the gate and is denied for want of one.
  alone.acts_alone = true;
  EXPECT_EQ(json::dump(*turn.permission(parsed(edit), alone)),
            R"({"outcome":"selected","optionId":"O"})");
  EXPECT_EQ(json::dump(*turn.permission(parsed(run), alone)),
            R"({"outcome":"selected","optionId":"R"})");

  // A strict turn refuses a request that is neither a change nor a command.
  Turn strict(project, "Grok", true);
  auto refused =
      strict.permission(parsed(R"({"toolCall":{"kind":"fetch","title":"Browse"}})"), job);
  // The approver would allow this request, but a strict turn returns an error in place of an
  // outcome, without leaving the choice to the gate.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "sent an unrecognized permission request (Browse)");
  EXPECT_TRUE(refused.error().is<vok_acp::AcpError::UnrecognizedPermission>());
}

}  // namespace
