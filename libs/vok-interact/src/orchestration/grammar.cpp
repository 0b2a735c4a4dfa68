// The orchestration command grammar (see grammar.hpp).
#include "vok_interact/orchestration/grammar.hpp"

#include <fmt/format.h>

#include <vector>

#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/board/work_state.hpp"

namespace vok_interact::orchestration {

namespace {

namespace text = vok_core::text;
namespace board = vok_orchestrate::board;

// Both parts are views into the text that was passed in, so they hold only as long as that text
// lives. The parsers copy them into std::string before putting them in a request.
struct GrammarHeadRest {
  std::string_view head;
  std::string_view rest;
};

// The trimmed text cut at its first white-space character.
GrammarHeadRest grammar_head_rest(std::string_view args) {
  const std::string_view trimmed = text::trim_white_space(args);
  // The step after the head is n bytes and not one, because a white-space character may be longer
  // than a byte. The rest is trimmed again, so "bob   fix it" gives "bob" and "fix it".
  for (std::size_t i = 0; i < trimmed.size(); ++i)
    if (const std::size_t n = text::white_space_at(trimmed, i); n > 0)
      return {trimmed.substr(0, i), text::trim_white_space(trimmed.substr(i + n))};
  // Without white space the whole text is the head and the rest is empty. Blank input gives two
  // empty parts, which the callers test for.
  return {trimmed, {}};
}

// Joins the words from index from onwards with single spaces, so runs of white space in what was
// typed collapse to one. A from past the last word gives an empty string.
std::string grammar_joined(const std::vector<std::string_view>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// A change of the column only.
board::WorkChange grammar_to_column(board::WorkState state) {
  board::WorkChange change;
  change.state = state;
  return change;
}

}  // namespace

// Returns either a request wrapped in Control or a string to show the person. The verb is checked
// before the number of words, so an unknown verb gets the usage text while "pause" alone gets
// "/agent pause needs an agent name".
Parsed parse_agent(std::string_view args) {
  const std::vector<std::string_view> words = text::split_white_space(args);
  const std::string_view word = words.empty() ? std::string_view() : words[0];
  if (word != "new" && word != "pause" && word != "resume" && word != "end" && word != "message")
    return std::string(kAgentUsage);
  if (words.size() < 2) return fmt::format("/agent {} needs an agent name", word);
  // A copy, since words only views args. Each branch below returns, so the name is moved out once
  // at most.
  std::string name(words[1]);
  if (word == "new") {
    vok_orchestrate::spec::AgentSpec spec(std::move(name));
    // The model is optional; without a third word the spec keeps what its constructor set.
    if (words.size() > 2) spec.model = std::string(words[2]);
    return Control(request::NewAgent{std::move(spec)});
  }
  if (word == "pause") return Control(request::Pause{std::move(name)});
  if (word == "resume") return Control(request::Resume{std::move(name)});
  if (word == "end") return Control(request::End{std::move(name)});
  // Only "message" can get here, because the check at the top let five verbs through and the other
  // four have returned.
  return Control(request::Message{std::move(name), grammar_joined(words, 2), std::nullopt});
}

// The words answer, cancel and retry are tried first. Any other head goes into a new Task request
// beside the rest: "bob fix the tests" gives a spec of "fix the tests" and the head "bob".
Parsed parse_task(std::string_view args) {
  const auto [head, rest] = grammar_head_rest(args);
  if (head.empty()) return std::string(kTaskUsage);
  if (head == "answer") {
    const std::vector<std::string_view> words = text::split_white_space(rest);
    // Exactly a task, a question and a decision, the same order that answer_line in
    // graph_report.cpp prints for the person to type.
    if (words.size() != 3) return std::string(kAnswerUsage);
    auto decided = decision(words[2]);
    // A string here means the word was not a decision, and it is returned as the reply. Past this
    // line the variant must hold an ApprovalDecision, so std::get below can't throw.
    if (auto* message = std::get_if<std::string>(&decided)) return std::move(*message);
    return Control(request::Answer{std::string(words[0]), std::string(words[1]),
                                   std::get<ApprovalDecision>(decided)});
  }
  if (head == "cancel" && !rest.empty()) return Control(request::Cancel{std::string(rest)});
  if (head == "retry" && !rest.empty()) return Control(request::Retry{std::string(rest)});
  return Control(
      request::Task{vok_orchestrate::spec::TaskSpec(std::string(rest)), std::string(head)});
}

// A form that lacks its argument matches none of the conditions and falls through to the usage
// text at the end.
Parsed parse_board(std::string_view args) {
  const auto [head, rest] = grammar_head_rest(args);
  const std::vector<std::string_view> words = text::split_white_space(rest);
  const std::string item = words.empty() ? std::string() : std::string(words[0]);
  if (head == "add" && !rest.empty()) return Control(request::AddItem{std::string(rest), {}});
  if (head == "done" && !item.empty())
    return Control(request::ChangeItem{item, grammar_to_column(board::WorkState::Done)});
  // All the words after the item are joined before parsing, so a column may be given in several
  // words: "move w3 in progress" hands "in progress" to the parser. When it gives no state, no
  // later condition matches "move" and the usage text is returned.
  if (head == "move" && !item.empty())
    if (const auto state = board::parse_work_state(grammar_joined(words, 1)))
      return Control(request::ChangeItem{item, grammar_to_column(*state)});
  if (head == "give" && words.size() >= 2)
    return Control(request::GiveItem{item, std::string(words[1])});
  if (head == "remove" && !item.empty()) return Control(request::RemoveItem{item});
  return std::string(kBoardUsage);
}

// Each verb needs a schedule, so an empty rest is refused before looking at the verb. The whole
// rest is taken as the schedule, inner spaces included.
Parsed parse_schedules(std::string_view args) {
  const auto [head, rest] = grammar_head_rest(args);
  if (rest.empty()) return std::string(kSchedulesUsage);
  std::string schedule(rest);
  if (head == "run") return Control(request::RunSchedule{std::move(schedule)});
  if (head == "stop") return Control(request::StopSchedule{std::move(schedule)});
  if (head == "pause") return Control(request::PauseSchedule{std::move(schedule)});
  if (head == "resume") return Control(request::ResumeSchedule{std::move(schedule)});
  return std::string(kSchedulesUsage);
}

// Matches whole words with exact case and accepts synonyms, such as "yes" and "allow" for once.
// The string alternative is a message ready to show, naming the word that was not understood.
std::variant<ApprovalDecision, std::string> decision(std::string_view word) {
  if (word == "once" || word == "yes" || word == "allow") return ApprovalDecision::AllowOnce;
  if (word == "session") return ApprovalDecision::AllowSession;
  if (word == "always") return ApprovalDecision::AllowAlways;
  if (word == "deny" || word == "no") return ApprovalDecision::Deny;
  return fmt::format("`{}`: answer once, session, always or deny", word);
}

}  // namespace vok_interact::orchestration
