// The facts, labels and model classes of the two programs, and the lookup by kind.
#include "cli/programs.hpp"

#include <array>

#include "vok_core/text/upper_first.hpp"
#include "vok_model/cli/claude_model.hpp"
#include "vok_model/cli/codex_model.hpp"

namespace vok_model::cli {

namespace {

// These arrays have static storage, so the facts built from them can be compile-time constants and
// stay valid for the whole run.
constexpr std::array<const char*, 1> kClaudeKeys = {"ANTHROPIC_API_KEY"};
constexpr std::array<const char*, 2> kCodexKeys = {"OPENAI_API_KEY", "CODEX_API_KEY"};
// The output of these commands goes to read_status, which expects JSON from claude and a plain
// "Logged in" line from codex. Changing the arguments can change what that parser sees.
constexpr std::array<const char*, 2> kClaudeStatus = {"auth", "status"};
constexpr std::array<const char*, 2> kCodexStatus = {"login", "status"};
constexpr std::array<const char*, 2> kClaudeSignOut = {"auth", "logout"};
constexpr std::array<const char*, 1> kCodexSignOut = {"logout"};
constexpr std::array<const char*, 3> kClaudeSignIn = {"auth", "login", "--claudeai"};
// In a device sign-in the person enters the shown code on a web page, so nothing is typed back
// into the program. That agrees with sign_in_takes_code being false in the codex facts.
constexpr std::array<const char*, 2> kCodexSignIn = {"login", "--device-auth"};
constexpr std::array<std::string_view, 3> kClaudeModels = {"sonnet", "opus", "fable"};
// The one built-in entry is the word for which CodexModel::invoke leaves out -m. It has to stay
// spelled the same there, in default_model and in label.
constexpr std::array<std::string_view, 1> kCodexModels = {"default"};
constexpr std::array<std::string_view, 5> kClaudeEfforts = {"low", "medium", "high", "xhigh",
                                                            "max"};
constexpr std::array<std::string_view, 6> kCodexEfforts = {"low",   "medium", "high",
                                                           "xhigh", "max",    "ultra"};

// The field name tool_calls has to agree with the action rules that protocol() adds and with the
// claude tools_heading. The closing blank line is needed because protocol() appends its next
// sentence directly.
constexpr std::string_view kClaudeIntro =
    "You are the model behind a host application's agent. Your only tool is StructuredOutput: "
    "answer every turn with exactly one StructuredOutput call and nothing else. The host owns "
    "the tools listed below and runs them for you. They are not tools of yours; to use one, "
    "name it in the tool_calls field of your StructuredOutput call. Every tool listed is "
    "available now; no loading step is needed.\n\n";

// CodexModel::invoke really runs codex in a read-only sandbox. The text separates that sandbox
// from the host tools, because the model could otherwise tell the person that files cannot be
// changed.
constexpr std::string_view kCodexIntro =
    "You are the model behind a host application's agent. The host owns the tools listed below "
    "and runs them. You have no tools of your own and must not try to run anything yourself. "
    "The host tools are not tools you can call directly: calling one by name fails. You use "
    "them only by putting them in tool_calls of your structured answer. Every tool listed below "
    "is available now; no loading step is needed for it. Your read-only sandbox is only for "
    "you, so you start nothing yourself: the host tools write files, run commands and change "
    "things on the person's computer, so never tell the person you are read-only. Never call "
    "exec or any other function of your own to reach a host tool: it fails there.\n\n";

// One shared object per program. program_of hands out references to these two, so callers never
// own or free a Program.
const ClaudeProgram kClaude;
const CodexProgram kCodex;

}  // namespace

// Works through the name one dash at a time: "gpt-5-codex" gives "Gpt-5-Codex". Dashes are kept
// even when a piece is empty, so "a--b" gives "A--B".
std::string pieces_label(std::string_view model) {
  std::string out;
  bool first = true;
  while (true) {
    const std::size_t dash = model.find('-');
    if (!first) out.push_back('-');
    first = false;
    // When no dash is left, dash is npos and substr takes the whole remainder. The last piece is
    // therefore added by this same line, and the loop may end only after it.
    out += vok_core::text::upper_first(model.substr(0, dash));
    if (dash == std::string_view::npos) break;
    // The dash was found inside the view, so dash + 1 is at most its size. After a trailing dash
    // the view is empty and one more pass runs, which keeps that dash: "a-" gives "A-".
    model.remove_prefix(dash + 1);
  }
  return out;
}

const ProgramFacts& ClaudeProgram::facts() const {
  // Built at compile time and shared by all calls, so the returned reference, and the views in it,
  // may be kept.
  static constexpr ProgramFacts kFacts{
      .name = "claude",
      .install_command = "npm install -g @anthropic-ai/claude-code",
      .bin_variable = "VOK_CLAUDE_BIN",
      .default_model = "sonnet",
      .subscription = "Claude subscription",
      .sign_in_hint = "claude auth login",
      .own_keys = kClaudeKeys,
      .status_args = kClaudeStatus,
      .sign_out_args = kClaudeSignOut,
      .sign_in_args = kClaudeSignIn,
      .sign_in_takes_code = true,
      .builtin_models = kClaudeModels,
      .efforts = kClaudeEfforts,
      .lists_models = false,
      .protocol_intro = kClaudeIntro,
      .arguments_shape = "a JSON object",
      .tools_heading = "\n# Host tools (use them only inside StructuredOutput.tool_calls)\n",
  };
  return kFacts;
}

const ProgramFacts& CodexProgram::facts() const {
  // lists_models is true here and false for claude. The sign-in hint is the short command meant
  // for a person, while sign_in_args adds the device flag for the run started by the host.
  static constexpr ProgramFacts kFacts{
      .name = "codex",
      .install_command = "npm install -g @openai/codex",
      .bin_variable = "VOK_CODEX_BIN",
      .default_model = "default",
      .subscription = "ChatGPT subscription (Codex)",
      .sign_in_hint = "codex login",
      .own_keys = kCodexKeys,
      .status_args = kCodexStatus,
      .sign_out_args = kCodexSignOut,
      .sign_in_args = kCodexSignIn,
      .sign_in_takes_code = false,
      .builtin_models = kCodexModels,
      .efforts = kCodexEfforts,
      .lists_models = true,
      .protocol_intro = kCodexIntro,
      .arguments_shape = "a JSON object, as the reply schema shapes it",
      .tools_heading = "\n# Host tools\n",
  };
  return kFacts;
}

// The comparison is exact and case-sensitive. Any other name goes through pieces_label, so a full
// name such as "claude-opus-4" reads "Claude-Opus-4", not "Opus".
std::string ClaudeProgram::label(std::string_view model) const {
  if (model == "opus") return "Opus";
  if (model == "fable") return "Fable";
  if (model == "sonnet") return "Sonnet";
  if (model == "default") return "Default";
  return pieces_label(model);
}

std::string CodexProgram::label(std::string_view model) const {
  if (model == "default") return "Default";
  return pieces_label(model);
}

std::shared_ptr<CliModel> ClaudeProgram::model(ModelRecord record) const {
  return ClaudeModel::made(std::move(record));
}

// This choice also fixes which command line is built and which reply parser runs, since
// CodexModel::invoke passes parse_codex to run_once.
std::shared_ptr<CliModel> CodexProgram::model(ModelRecord record) const {
  return CodexModel::made(std::move(record));
}

const Program& program_of(Cli kind) {
  // The enum value is used as the index, so the order here must follow the declaration of Cli:
  // Claude as 0, Codex as 1. A new kind needs its entry at the matching place, as the index is not
  // checked and a larger value would read past the end.
  static constexpr std::array<const Program*, 2> kPrograms = {&kClaude, &kCodex};
  return *kPrograms[static_cast<std::size_t>(kind)];
}

}  // namespace vok_model::cli
