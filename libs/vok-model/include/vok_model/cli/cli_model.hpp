// CliModel: a model that answers through the person's locally installed claude or codex
// program, optionally under a subscription model account. This is the record and what
// travels with one turn (SessionMode, Input, Exec), the idle long-lived processes a model
// keeps between turns (CliIdle), the constructors and the program and child command.
//
// A CliModel is shared by reference counting, never copied; everything but `turns`, the
// app-server flag, the effort verdict and the idle processes is fixed when it is made.
//
// Construction never runs the program: an effort is checked against the program's names
// there, and whether the codex model advertises it (which may take one listing of the
// program's models) is verified by the first turn and remembered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vok_model/accounts/lease.hpp"
#include "vok_model/accounts/model_account.hpp"
#include "vok_model/cli/cli.hpp"
#include "vok_model/cli/codex_app.hpp"
#include "vok_model/cli/live_process.hpp"
#include "vok_model/cli/replies.hpp"
#include "vok_model/completion.hpp"
#include "vok_model/message.hpp"
#include "vok_model/provider.hpp"
#include "vok_model/session/session_backend.hpp"
#include "vok_model/tool_def.hpp"
#include "vok_model/web_hit.hpp"

namespace vok_os::process {
class Command;
}

namespace vok_model::cli {

// The longest a whole turn may take.
inline constexpr std::chrono::seconds kTurnLimit{600};

// How a turn treats vendor sessions.
struct Ephemeral {};
struct StartSession {
  std::string id;
};
struct ResumeSession {
  std::string id;
};
using SessionMode = std::variant<Ephemeral, StartSession, ResumeSession>;

// What one turn sends: the prompt text and the pictures beside it.
struct Input {
  std::string text;
  std::vector<Picture> pictures;

  // The transcript of `messages` with every picture of every message, in order.
  static Input of(std::span<const Message> messages);
};

// What one turn gives back.
struct Exec {
  Completion completion;
  std::optional<std::string> session_id;
  bool gave_up = false;  // the model called a host tool directly; no tool calls in completion
};

// The idle long-lived processes of one model: parked claude processes by vendor session
// id, and at most one idle codex app server. Stopping it (the account's process stopper)
// empties both and stops what they held.
class CliIdle final : public accounts::AccountProcesses {
 public:
  IdleProcesses& live() { return live_; }
  // Puts the idle app server back; one already there is stopped.
  void put_app(codex_app::CodexApp app);
  std::optional<codex_app::CodexApp> take_app();
  // Takes the app server when it serves `thread`.
  std::optional<codex_app::CodexApp> take_app_serving(std::string_view thread);
  void stop() override;

 private:
  IdleProcesses live_;
  std::mutex app_mutex_;
  std::optional<codex_app::CodexApp> app_;
};

// A model text split at its last "@" into model and effort, when the "@" stands after the
// first character and before the last ("@high" and "opus@" are whole model names).
std::pair<std::string, std::optional<std::string>> requested_parts(std::string_view text);

class CliModel final : public session::SessionBackend {
 public:
  // Without checks: the model and effort of `text`, the program's default model for a
  // blank one ("sonnet", "default"); `program` replaces locating the program file.
  static std::shared_ptr<CliModel> make(Cli kind, std::string_view text,
                                        std::optional<std::filesystem::path> program = {});
  // The effort checked against the program's effort names.
  static Result<std::shared_ptr<CliModel>> try_new(Cli kind, std::string_view text);
  // Bound to a subscription account of the same program (checked), its idle processes
  // registered as the account's process stopper.
  static Result<std::shared_ptr<CliModel>> for_account(Cli kind, std::string_view text,
                                                       accounts::ModelAccount account);

  // The provider for construction by name, optionally bound to an account.
  static Result<BoxedProvider> create(Cli kind, std::string model,
                                      std::optional<accounts::ModelAccount> account = std::nullopt);

  CliModel(const CliModel&) = delete;
  CliModel& operator=(const CliModel&) = delete;

  Cli kind() const { return kind_; }
  const std::string& model_name() const { return model_; }
  const std::optional<std::string>& effort() const { return effort_; }
  const std::optional<accounts::ModelAccount>& bound_account() const { return account_; }
  const std::shared_ptr<CliIdle>& idle() const { return idle_; }

  // The account's id, else "claude" or "codex".
  std::string name() const;
  // label(): "{name} {model}[@effort]".
  // "{name}:{model}[@effort]".
  std::string model_id() const;

  // The program file, or MissingCredential "the {} CLI is not installed ({})".
  Result<std::filesystem::path> program() const;
  // A child command for the program with the account's private environment.
  Result<vok_os::process::Command> command(const std::filesystem::path& program) const;
  // Whether the codex model advertises the chosen effort (listing the models once when
  // nothing is remembered); the verdict of a success is kept.
  Result<void> verify_effort() const;

  // Runs the program once for one request: the prompt on its standard input, the reply
  // (shaped by `schema`) read from its output when it exits, at most 600 seconds later.
  // Its output is capped at kMaxLineBytes per stream.
  Result<Parsed> invoke(
      const SessionMode& mode, std::string_view prompt, std::string_view schema,
      std::optional<std::string_view> system, bool search,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never()) const;

  // One stateless call: the conversation as a one-off transcript, with one repair round
  // when the model called a host tool directly while tools were offered.
  Result<Completion> run(
      std::string_view system, std::span<const Message> messages, std::span<const ToolDef> tools,
      const OnText* on_text,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never()) const;
  // One turn in any session mode, under a lease of the bound account: claude over its
  // stream process, codex over its app server (sessions) or codex exec.
  Result<Exec> exec(
      const SessionMode& mode, const Input& input, std::string_view protocol_text,
      std::span<const ToolDef> tools, const OnText* on_text,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never()) const;
  // A web search through the program's own search.
  Result<std::vector<WebHit>> search(
      std::string_view query, std::size_t limit,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never()) const;

  // Vendor sessions: opened with the whole transcript (or from a base and an update),
  // resumed with only what is new, a reply that gave up corrected once in the same session.
  Result<session::OpenedSession> open_session(std::string_view system,
                                              std::span<const ToolDef> tools,
                                              std::span<const Message> messages,
                                              const OnText* on_text,
                                              const vok_os::sync::CancelToken& token) const;
  Result<session::OpenedSession> start_session(const Input& input, std::string_view instructions,
                                               std::span<const ToolDef> tools,
                                               const OnText* on_text,
                                               const vok_os::sync::CancelToken& token) const;
  Result<Completion> resume_session(std::string_view vendor, const session::Base& base,
                                    const session::Delta& delta, const OnText* on_text,
                                    const vok_os::sync::CancelToken& token) const;
  // Where claude keeps a session's history: {claude folder}/projects/{work folder as a
  // name}/{id}.jsonl; none without a claude folder or working folder.
  std::optional<std::filesystem::path> claude_session_file(std::string_view id) const;
  // The codex folder (the account's, CODEX_HOME, or ~/.codex).
  std::optional<std::filesystem::path> codex_home() const;

  // SessionBackend.
  bool host_controls_tools() const override { return kind_ == Cli::Claude; }
  std::string label() const override;
  std::string model() const override { return model_id(); }
  bool reads_pictures() const override { return true; }
  std::optional<std::uint32_t> context_window() const override {
    return kind_ == Cli::Claude ? 200000u : 272000u;
  }
  bool caches_system_prompt_whole() const override { return kind_ == Cli::Claude; }
  std::string account() const override { return name(); }
  std::uint64_t account_revision() const override { return account_ ? account_->revision : 0; }
  Result<session::OpenedSession> open(std::string_view system, std::span<const ToolDef> tools,
                                      std::span<const Message> messages,
                                      const CancelToken& cancel) const override;
  Result<Completion> resume(std::string_view vendor, const session::Base& base,
                            const session::Delta& delta, const CancelToken& cancel) const override;
  Result<session::OpenedSession> open_streaming(std::string_view system,
                                                std::span<const ToolDef> tools,
                                                std::span<const Message> messages,
                                                const OnText& on_text,
                                                const CancelToken& cancel) const override;
  Result<Completion> resume_streaming(std::string_view vendor, const session::Base& base,
                                      const session::Delta& delta, const OnText& on_text,
                                      const CancelToken& cancel) const override;
  Result<session::OpenedSession> open_from(const session::Base& base, const session::Delta& update,
                                           std::span<const Message> messages, const OnText* on_text,
                                           const CancelToken& cancel) const override;
  // Stops the processes that serve the session and deletes its session files (only for an
  // id of hexadecimal digits and "-", at least 8 long). Never fails.
  void discard(std::string_view vendor, const CancelToken& cancel) const override;
  Result<std::optional<std::vector<WebHit>>> web_search(std::string_view query, std::size_t limit,
                                                        const CancelToken& cancel) const override;

  // The parked, still running stream process of a claude session, taken out.
  std::optional<LiveProcess> take_live(std::string_view session) const;
  // One claude turn over a stream process (a parked one for a resumed session): the reply
  // text streamed to `on_text` as it arrives; a session's process is parked again after.
  Result<Exec> claude_turn(
      const SessionMode& mode, const Input& input, std::string_view protocol_text,
      const OnText* on_text,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never()) const;

  // Completions so far whose action was not a plain reply (used in tool call ids).
  mutable std::atomic<std::uint64_t> turns{0};
  // Set once the codex app server proved unusable: session turns then use codex exec.
  mutable std::atomic<bool> app_unavailable{false};

 private:
  CliModel(Cli kind, std::string model, std::optional<std::string> effort,
           std::optional<std::filesystem::path> program);

  std::string model_;
  std::optional<accounts::ModelAccount> account_;
  std::optional<std::string> effort_;
  std::optional<std::filesystem::path> program_;
  std::shared_ptr<CliIdle> idle_;
  Cli kind_;
  mutable std::atomic<bool> effort_verified_{false};
};

using SharedCliModel = std::shared_ptr<CliModel>;

// The session-keeping back end of a command-line agent for a provider name ("claude",
// "codex", or one of their model accounts) and a model name; nullptr for every other
// provider. Nothing is served until the command-line back ends are built.
std::shared_ptr<const session::SessionBackend> session_backend(std::string_view provider,
                                                               std::string_view model);

}  // namespace vok_model::cli
