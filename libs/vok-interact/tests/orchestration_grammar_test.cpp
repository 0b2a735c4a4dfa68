// The orchestration command grammar: each parser over a table of argument texts, each with
// the request or the message it must give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vok_interact/orchestration/grammar.hpp"

namespace vok_interact::orchestration {
namespace {

namespace orch = vok_orchestrate;
using orch::board::WorkChange;
using orch::board::WorkState;

// Runs each parser over a table that pairs an argument text with the exact result it must give. A
// result is either a message for the person or a Control that holds one request, and both are
// compared whole, so a wrong alternative fails as surely as a wrong field. The small builders make
// the expected values, and grammar_check takes the parser as a function pointer and walks the
// table. The word-to-decision function has its own loop because it returns a different type.
struct GrammarCase {
  std::string args;
  Parsed want;
};

Parsed grammar_message(std::string_view text) {
  // The view is turned into a std::string so that Parsed takes its message alternative.
  return Parsed(std::string(text));
}

orch::spec::AgentSpec grammar_agent(std::string name, std::optional<std::string> model) {
  orch::spec::AgentSpec spec(std::move(name));
  spec.model = std::move(model);
  return spec;
}

// Sets the state and leaves the rest of the change at its defaults, as a move between columns is
// expected to do.
WorkChange grammar_column(WorkState state) {
  WorkChange change;
  change.state = state;
  return change;
}

void grammar_check(Parsed (*parse)(std::string_view), const std::vector<GrammarCase>& cases) {
  // The brackets make blank arguments and trailing spaces visible in a failure, and the loop goes
  // on to the remaining cases after one fails.
  for (const GrammarCase& c : cases) EXPECT_EQ(parse(c.args), c.want) << "args: [" << c.args << "]";
}

TEST(OrchestrationGrammar, AgentCommandsAreReadFromTheirWords) {
  // Verbs are matched with their case, so "New bob" gets the usage text, while a known verb
  // without a name gets a message of its own. Words after the last one needed are dropped, as in
  // "new bob mock:small extra words". A message has its runs of white space reduced to one space,
  // and a message without text is still a request. The wide space U+3000 and the no-break space
  // U+00A0 separate words too.
  grammar_check(&parse_agent,
                {
                    {"", grammar_message(kAgentUsage)},
                    {"   ", grammar_message(kAgentUsage)},
                    {"New bob", grammar_message(kAgentUsage)},
                    {"start bob", grammar_message(kAgentUsage)},
                    {"pause", grammar_message("/agent pause needs an agent name")},
                    {"new", grammar_message("/agent new needs an agent name")},
                    {"message\t", grammar_message("/agent message needs an agent name")},
                    {"new bob", Control(request::NewAgent{grammar_agent("bob", std::nullopt)})},
                    {"new bob mock:small extra words",
                     Control(request::NewAgent{grammar_agent("bob", "mock:small")})},
                    {"pause bob now", Control(request::Pause{"bob"})},
                    {"resume bob", Control(request::Resume{"bob"})},
                    {"\u3000end\u00a0bob ", Control(request::End{"bob"})},
                    {"message bob  look   at\tthe  attic ",
                     Control(request::Message{"bob", "look at the attic", std::nullopt})},
                    {"message bob", Control(request::Message{"bob", "", std::nullopt})},
                });
}

TEST(OrchestrationGrammar, TaskCommandsTakeTheirHeadAndTheRest) {
  const auto task = [](std::string agent, std::string objective) {
    // The agent comes first in the text but second in the request, and the objective is wrapped in
    // a TaskSpec with its other fields left at their defaults.
    return Parsed(
        Control(request::Task{orch::spec::TaskSpec(std::move(objective)), std::move(agent)}));
  };
  // The first word is an agent unless it is a known verb with something after it: "cancel t-1"
  // cancels, but "cancel" alone is a task for an agent of that name, and so is "Cancel t-1". The
  // rest keeps its inner spacing and loses its outer spaces. "answer" is the exception: it is a
  // verb even when alone, and it needs exactly a task, a question and a decision after it.
  grammar_check(
      &parse_task,
      {
          {"", grammar_message(kTaskUsage)},
          {" \t ", grammar_message(kTaskUsage)},
          {"bob look into  the attic ", task("bob", "look into  the attic")},
          {"bob", task("bob", "")},
          {"Cancel t-1", task("Cancel", "t-1")},
          {"cancel", task("cancel", "")},
          {"retry", task("retry", "")},
          {"cancel t-1", Control(request::Cancel{"t-1"})},
          {"cancel  t 1 ", Control(request::Cancel{"t 1"})},
          {"retry t-2", Control(request::Retry{"t-2"})},
          {"answer", grammar_message(kAnswerUsage)},
          {"answer t-1", grammar_message(kAnswerUsage)},
          {"answer t-1 once", grammar_message(kAnswerUsage)},
          {"answer t-1 q-1 once extra", grammar_message(kAnswerUsage)},
          {"answer t-1 q-1 ONCE", grammar_message("`ONCE`: answer once, session, always or deny")},
          {"answer t-1 q-1 later",
           grammar_message("`later`: answer once, session, always or deny")},
          {"answer t-1 q-1 once",
           Control(request::Answer{"t-1", "q-1", ApprovalDecision::AllowOnce})},
          {"answer  t-1\tq-1  no ", Control(request::Answer{"t-1", "q-1", ApprovalDecision::Deny})},
      });
}

TEST(OrchestrationGrammar, BoardCommandsNameAnItemAndWhatChanges) {
  const Parsed usage = grammar_message(kBoardUsage);
  grammar_check(
      &parse_board,
      {
          {"", usage},
          {"add", usage},
          {"Add a thing", usage},
          {"add  Draft   the guide ", Control(request::AddItem{"Draft   the guide", {}})},
          {"done", usage},
          {"done w-1 and more",
           Control(request::ChangeItem{"w-1", grammar_column(WorkState::Done)})},
          {"move w-1", usage},
          {"move w-1 sideways", usage},
          {"move w-1 todo", Control(request::ChangeItem{"w-1", grammar_column(WorkState::Todo)})},
          {"move w-1 to do", Control(request::ChangeItem{"w-1", grammar_column(WorkState::Todo)})},
          {"move w-1 in-progress",
           Control(request::ChangeItem{"w-1", grammar_column(WorkState::Doing)})},
          {"move w-1 in_progress",
           Control(request::ChangeItem{"w-1", grammar_column(WorkState::Doing)})},
          {"move w-1 In  Progress",
           Control(request::ChangeItem{"w-1", grammar_column(WorkState::Doing)})},
          {"move w-1 done", Control(request::ChangeItem{"w-1", grammar_column(WorkState::Done)})},
          {"give w-1", usage},
          {"give w-1 bob and alice", Control(request::GiveItem{"w-1", "bob"})},
          {"remove", usage},
          {"remove w-1 w-2", Control(request::RemoveItem{"w-1"})},
          {"archive w-1", usage},
      });
}

TEST(OrchestrationGrammar, ScheduleCommandsNameTheWholeSchedule) {
  const Parsed usage = grammar_message(kSchedulesUsage);
  // All the text after the verb names the schedule, so "daily  report" keeps both of its spaces. A
  // verb followed by blanks alone counts as having no schedule.
  grammar_check(&parse_schedules,
                {
                    {"run", usage},
                    {"run   ", usage},
                    {"restart s-1", usage},
                    {"Run s-1", usage},
                    {"run s-1", Control(request::RunSchedule{"s-1"})},
                    {"stop daily  report", Control(request::StopSchedule{"daily  report"})},
                    {"pause s-1", Control(request::PauseSchedule{"s-1"})},
                    {"resume s-1", Control(request::ResumeSchedule{"s-1"})},
                });
}

TEST(OrchestrationGrammar, DecisionWordsAreComparedWhole) {
  using D = std::variant<ApprovalDecision, std::string>;
  // The word is neither trimmed nor folded in case, so "once " and "Yes" are refused and quoted
  // back as given. In "/task answer" the trailing space after "no" does no harm because the line
  // is split into words first.
  const std::vector<std::pair<std::string, D>> cases = {
      {"once", ApprovalDecision::AllowOnce},
      {"yes", ApprovalDecision::AllowOnce},
      {"allow", ApprovalDecision::AllowOnce},
      {"session", ApprovalDecision::AllowSession},
      {"always", ApprovalDecision::AllowAlways},
      {"deny", ApprovalDecision::Deny},
      {"no", ApprovalDecision::Deny},
      {"", std::string("``: answer once, session, always or deny")},
      {"Yes", std::string("`Yes`: answer once, session, always or deny")},
      {"onc", std::string("`onc`: answer once, session, always or deny")},
      {"once ", std::string("`once `: answer once, session, always or deny")},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(decision(word), want) << "[" << word << "]";
}

}  // namespace
}  // namespace vok_interact::orchestration
