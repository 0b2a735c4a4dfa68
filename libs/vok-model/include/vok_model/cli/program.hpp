// The program interface of the command-line agents: one class per program (`claude`,
// `codex`) says what differs between them outside a turn: its names and texts, the model
// labels, how the reply protocol lists a host tool, how its status output reads, and which
// model class serves it. Callers ask `program_of(kind)` instead of comparing kinds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vok_model/accounts/model_account.hpp"
#include "vok_model/cli/cli.hpp"

namespace vok_model {
struct ToolDef;
}
namespace vok_model::authorization {
enum class SignInStatus : std::uint8_t;
}

namespace vok_model::cli {

class CliModel;
struct ModelRecord;
struct SignIn;

// The fixed texts and argument lists of one program.
struct ProgramFacts {
  std::string_view name;                  // "claude", the provider name and the program file's name
  std::string_view install_command;       // "npm install -g @anthropic-ai/claude-code"
  std::string_view bin_variable;          // "VOK_CLAUDE_BIN", the program file when set
  std::string_view default_model;         // the model of a blank selection
  std::string_view subscription;          // "Claude subscription", the back end's label
  std::string_view sign_in_hint;          // "claude auth login"
  std::span<const char* const> own_keys;  // the provider keys its children get
  std::span<const char* const> status_args;    // the sign-in status check
  std::span<const char* const> sign_out_args;  // the sign-out
  std::span<const char* const> sign_in_args;   // the interactive sign-in
  // Whether the sign-in waits for a code the person pastes (on its input) after following
  // the link it printed; otherwise it shows a device code and finishes by itself.
  bool sign_in_takes_code = false;
  std::span<const std::string_view> builtin_models;  // the catalog's models without a listing
  std::span<const std::string_view> efforts;         // the effort names it takes
  // Whether it lists its models, each with the efforts it advertises (which a chosen
  // effort is then checked against).
  bool lists_models = false;
  // The reply protocol's opening paragraph, how it words a call's arguments and the heading
  // of the host tools' list.
  std::string_view protocol_intro;
  std::string_view arguments_shape;
  std::string_view tools_heading;
};

class Program {
 public:
  virtual ~Program() = default;

  virtual Cli kind() const = 0;
  virtual const ProgramFacts& facts() const = 0;
  // The model's display label: the program's fixed labels ("opus" → "Opus"), else each
  // "-"-separated piece with its first character upper-cased ("default" → "Default").
  virtual std::string label(std::string_view model) const = 0;
  // One host tool as the reply protocol lists it.
  virtual void append_tool(std::string& out, const ToolDef& tool) const = 0;
  // The sign-in state read from the status check's output.
  virtual SignIn read_status(bool succeeded, std::string_view output) const = 0;
  // Who is signed in, from the status check's standard output.
  virtual std::optional<std::string> status_identity(std::string_view output) const = 0;
  // Who is signed in to `account`, asked of the program beyond its status check.
  virtual std::optional<std::string> account_identity(
      const std::filesystem::path& program, const accounts::ModelAccount& account) const = 0;
  // The sign-in's link and device code (for a program that shows one) in its output so far.
  struct SignInPrompt {
    std::string url;
    std::optional<std::string> code;
  };
  virtual std::optional<SignInPrompt> sign_in_prompt(std::string_view output) const = 0;
  // The sign-in state its status check's outputs show, strictly.
  virtual authorization::SignInStatus sign_in_status(bool exited_ok, std::string_view out,
                                                     std::string_view err) const = 0;
  // A model of `record`, whose agent is this program (see make_model).
  virtual std::shared_ptr<CliModel> model(ModelRecord record) const = 0;
};

// The class of `kind`'s program.
const Program& program_of(Cli kind);

}  // namespace vok_model::cli
