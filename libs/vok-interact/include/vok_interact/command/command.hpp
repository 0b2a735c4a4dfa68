// Slash commands: the interface every command implements (`Command`), its listing entry
// (`CommandInfo`), what a command answers (`Reply`: a report and an optional `Effect` for the
// page or the host) and the line grammar (`parse`). `Interaction::execute` (interaction.hpp)
// runs a typed line through them.
//
// Commands are stateless and immutable, shared by reference count, and run while the host
// holds the conversation's Interaction: a command may read and change the current project,
// session, model and settings through it. A command's own refusal of bad arguments is a
// normal reply; only failures of lower layers are errors, which `execute` turns into one
// error-toned line.
//
// JSON, keys in this order:
//   CommandInfo  {"name", "summary", "usage", "aliases", "group"}, all always written
//   Reply        {"report", "effect" (left out when none)}
//   Effect       {"type": "submit", "text"} | {"type": "clear_view"} | {"type": "exit"} |
//                {"type": "open", "text"}
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_interact/command/command_fwd.hpp"
#include "vok_interact/error.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::interaction {
class Interaction;
}  // namespace vok_interact::interaction

namespace vok_interact::command {

// What the page or the host must do besides showing the report.
struct Effect {
  struct Submit {  // send `text` as the person's message (starts a turn)
    std::string text;
    friend bool operator==(const Submit&, const Submit&) = default;
  };
  struct ClearView {  // clear the conversation view; the conversation stays stored
    friend bool operator==(const ClearView&, const ClearView&) = default;
  };
  struct Exit {  // leave the conversation window
    friend bool operator==(const Exit&, const Exit&) = default;
  };
  struct Open {  // open the held chat whose full session id is `text`
    std::string text;
    friend bool operator==(const Open&, const Open&) = default;
  };
  using Kind = std::variant<Submit, ClearView, Exit, Open>;
  Kind kind;

  static Effect submit(std::string text) { return {Submit{std::move(text)}}; }
  static Effect clear_view() { return {ClearView{}}; }
  static Effect exit() { return {Exit{}}; }
  static Effect open(std::string session) { return {Open{std::move(session)}}; }

  friend bool operator==(const Effect&, const Effect&) = default;
};
VOK_JSON_CODEC(Effect);

struct Reply {
  vok_turn::report::Report report;
  std::optional<Effect> effect;

  // An empty report whose effect submits `text` as the person's message.
  static Reply submit(std::string text) {
    return Reply{.report = {}, .effect = Effect::submit(std::move(text))};
  }

  friend bool operator==(const Reply&, const Reply&) = default;
};
VOK_JSON_CODEC(Reply);

class Command {
 public:
  virtual ~Command() = default;
  // The word without the slash ("help").
  virtual std::string name() const = 0;
  // One line for /help and the page's command list.
  virtual std::string summary() const = 0;
  // The argument synopsis shown after the name.
  virtual std::string usage() const { return {}; }
  // Further words that select the command.
  virtual std::vector<std::string> aliases() const { return {}; }
  // The heading /help lists it under.
  virtual std::string group() const = 0;
  // Runs with the conversation (exclusively, for the whole run) and the argument text.
  virtual Result<Reply> run(interaction::Interaction& interaction, std::string args) const = 0;
};

struct CommandInfo {
  std::string name;
  std::string summary;
  std::string usage;
  std::vector<std::string> aliases;
  std::string group;

  static CommandInfo of(const Command& command);

  friend bool operator==(const CommandInfo&, const CommandInfo&) = default;
};
VOK_JSON_CODEC(CommandInfo);

// A parsed command line: the name and the argument text, both slices of the line.
struct Parsed {
  std::string_view name;
  std::string_view args;
};

// Leading white space (Unicode White_Space) is skipped; a line that is then empty, does not
// begin with "/", is "/" alone or has a space (U+0020 only) right after "/" is no command.
// Otherwise the name runs from after "/" to the first white space (possibly empty), and the
// arguments are the rest, trimmed of white space at both ends.
std::optional<Parsed> parse(std::string_view line);

}  // namespace vok_interact::command
