// The two program classes behind `Program`. Their facts, labels and models are in
// programs.cpp; how each lists a host tool is in protocol.cpp, how each reads its status
// output in replies.cpp, who is signed in in status.cpp and how its sign-in reads in
// authorization/sign_in_outputs.cpp, beside the helpers those use.
#pragma once

#include "vok_model/cli/program.hpp"

namespace vok_model::cli {

class ClaudeProgram final : public Program {
 public:
  std::optional<std::string> status_identity(std::string_view output) const override;
  std::optional<std::string> account_identity(const std::filesystem::path& program,
                                              const accounts::ModelAccount& account) const override;
  std::optional<SignInPrompt> sign_in_prompt(std::string_view output) const override;
  authorization::SignInStatus sign_in_status(bool exited_ok, std::string_view out,
                                             std::string_view err) const override;
  Cli kind() const override { return Cli::Claude; }
  const ProgramFacts& facts() const override;
  std::string label(std::string_view model) const override;
  void append_tool(std::string& out, const ToolDef& tool) const override;
  SignIn read_status(bool succeeded, std::string_view output) const override;
  std::shared_ptr<CliModel> model(ModelRecord record) const override;
};

class CodexProgram final : public Program {
 public:
  std::optional<std::string> status_identity(std::string_view output) const override;
  std::optional<std::string> account_identity(const std::filesystem::path& program,
                                              const accounts::ModelAccount& account) const override;
  std::optional<SignInPrompt> sign_in_prompt(std::string_view output) const override;
  authorization::SignInStatus sign_in_status(bool exited_ok, std::string_view out,
                                             std::string_view err) const override;
  Cli kind() const override { return Cli::Codex; }
  const ProgramFacts& facts() const override;
  std::string label(std::string_view model) const override;
  void append_tool(std::string& out, const ToolDef& tool) const override;
  SignIn read_status(bool succeeded, std::string_view output) const override;
  std::shared_ptr<CliModel> model(ModelRecord record) const override;
};

// Each "-"-separated piece of `model` with its first character upper-cased.
std::string pieces_label(std::string_view model);

}  // namespace vok_model::cli
