// ClaudeModel: a model served by the claude program. Its turns run over a long-lived
// stream process (a session's process parked between turns), its one-shot runs pass the
// reply schema on the command line, and its sessions are files under the claude folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_model/cli/cli_model.hpp"

namespace vok_model::cli {

class ClaudeModel final : public CliModel {
 public:
  // make_model for claude.
  static std::shared_ptr<ClaudeModel> make(std::string_view text,
                                           std::optional<std::filesystem::path> program = {});
  // A model of a record already made (the program class's factory).
  static std::shared_ptr<CliModel> made(ModelRecord record);

  bool host_controls_tools() const override { return true; }
  std::optional<std::uint32_t> context_window() const override { return 200000u; }
  bool caches_system_prompt_whole() const override { return true; }
  // Every effort name claude takes is offered for every model.
  Result<void> verify_effort() const override { return {}; }
  Result<Parsed> invoke(
      const SessionMode& mode, std::string_view prompt, std::string_view schema,
      std::optional<std::string_view> system, bool search,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never()) const override;

  // The parked, still running stream process of a session, taken out.
  std::optional<LiveProcess> take_live(std::string_view session) const;
  // One turn over a stream process (a parked one for a resumed session): the reply text
  // streamed to `on_text` as it arrives; a session's process is parked again after.
  Result<Exec> claude_turn(
      const SessionMode& mode, const Input& input, std::string_view protocol_text,
      const OnText* on_text,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never()) const;
  // Where claude keeps a session's history: {claude folder}/projects/{work folder as a
  // name}/{id}.jsonl; none without a claude folder or working folder.
  std::optional<std::filesystem::path> claude_session_file(std::string_view id) const;

 private:
  explicit ClaudeModel(ModelRecord record);

  Result<Exec> turn(const SessionMode& mode, const Input& input, std::string_view protocol_text,
                    std::span<const ToolDef> tools, const OnText* on_text,
                    const vok_os::sync::CancelToken& token) const override;
  Result<std::string> opened_vendor(const Exec& first, std::string made) const override;
  void discard_files(std::string_view vendor) const override;
};

}  // namespace vok_model::cli
