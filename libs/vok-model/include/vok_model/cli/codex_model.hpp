// CodexModel: a model served by the codex program. Its session turns run over a held app
// server (codex exec once that proved unusable), its one-shot runs are codex exec with the
// reply schema in a file, a chosen effort is checked against the model's advertised ones,
// and its sessions are rollout files under the codex folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_model/cli/cli_model.hpp"

namespace vok_model::cli {

class CodexModel final : public CliModel {
 public:
  // make_model for codex.
  static std::shared_ptr<CodexModel> make(std::string_view text,
                                          std::optional<std::filesystem::path> program = {});
  // A model of a record already made (the program class's factory).
  static std::shared_ptr<CliModel> made(ModelRecord record);

  bool host_controls_tools() const override { return false; }
  std::optional<std::uint32_t> context_window() const override { return 272000u; }
  bool caches_system_prompt_whole() const override { return false; }
  Result<void> verify_effort() const override;
  Result<Parsed> invoke(
      const SessionMode& mode, std::string_view prompt, std::string_view schema,
      std::optional<std::string_view> system, bool search,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never()) const override;

  // The codex folder (the account's, CODEX_HOME, or ~/.codex).
  std::optional<std::filesystem::path> codex_home() const;

  // Set once the app server proved unusable: session turns then use codex exec.
  mutable std::atomic<bool> app_unavailable{false};

 private:
  explicit CodexModel(ModelRecord record);

  Result<Exec> turn(const SessionMode& mode, const Input& input, std::string_view protocol_text,
                    std::span<const ToolDef> tools, const OnText* on_text,
                    const vok_os::sync::CancelToken& token) const override;
  Result<std::string> opened_vendor(const Exec& first, std::string made) const override;
  void discard_files(std::string_view vendor) const override;

  mutable std::atomic<bool> effort_verified_{false};
};

}  // namespace vok_model::cli
