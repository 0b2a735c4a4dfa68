// The grammar of the person's orchestration commands: the argument text of /agent, /task,
// /board and /schedules read into one `Control`, or into the one-line message the command
// shows instead (as a warning); and `decision`, the words a person answers a question with.
//
// Pure: nothing here reads the orchestrator, the store or the clock. Keywords are matched
// exactly and case-sensitively. White space is Unicode White_Space; "words" are its maximal
// runs of other characters; "head" is the trimmed text before its first white space and
// "rest" what follows, trimmed.
//
//   /agent  new <name> [model] | pause|resume|end <name> | message <name> <text…>   (words)
//   /task   <agent> <objective> | cancel <task> | retry <task> |
//           answer <task> <question> once|session|always|deny                      (head, rest)
//   /board  add <title> | done <item> | move <item> <column> | give <item> <agent> |
//           remove <item>                                                          (head, rest)
//   /schedules  run|pause|resume|stop <schedule>                                   (head, rest)
//
// A message text is joined from its words with single spaces; a title, a task id and a
// schedule id are the whole rest (inner white space kept). An empty objective or message is
// not refused here but by `control`.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "vok_interact/orchestration/control.hpp"

namespace vok_interact::orchestration {

// A request, or the message shown in its place.
using Parsed = std::variant<Control, std::string>;

inline constexpr std::string_view kAgentUsage =
    "usage: /agent new <name> [provider:model] | pause|resume|end <name> | message <name> <text>";
inline constexpr std::string_view kTaskUsage =
    "usage: /task <agent> <objective> | cancel <task> | retry <task> | answer <task> <question> "
    "once|session|always|deny";
inline constexpr std::string_view kAnswerUsage =
    "usage: /task answer <task> <question> once|session|always|deny";
inline constexpr std::string_view kBoardUsage =
    "usage: /board add <title> | done <item> | move <item> todo|doing|done | give <item> <agent> "
    "| remove <item>";
inline constexpr std::string_view kSchedulesUsage =
    "usage: /schedules [run|pause|resume|stop <schedule>]";

Parsed parse_agent(std::string_view args);
Parsed parse_task(std::string_view args);
Parsed parse_board(std::string_view args);
// For a non-blank argument text (the blank /schedules shows the schedules instead).
Parsed parse_schedules(std::string_view args);

// "once", "yes", "allow": allow once; "session"; "always"; "deny", "no". Anything else gives
// "`{word}`: answer once, session, always or deny".
std::variant<ApprovalDecision, std::string> decision(std::string_view word);

}  // namespace vok_interact::orchestration
