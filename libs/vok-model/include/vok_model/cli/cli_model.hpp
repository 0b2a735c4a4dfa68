// CliModel: a model that answers through the person's locally installed claude or codex
// program, optionally under a subscription model account: its record (ModelRecord) and the
// road every call takes, with one class per program beneath it (ClaudeModel, CodexModel) for
// what a turn does differently. The factories, the stateless call and the web search are free
// functions beside it. Also the idle long-lived processes a model keeps between turns (CliIdle).
//
// A CliModel is shared by reference counting, never copied; everything but `turns` and what
// a program's class remembers (the codex app-server flag and effort verdict) and the idle
// processes is fixed when it is made.
//
// `try_model` and `model_for_account` check an effort as they make the model: against the
// program's effort names and, for codex, against what the model advertises, which may take one
// listing of the program's models (the program run once, at most 6 seconds, when nothing is
// remembered). `make_model` checks nothing there and never runs the program; its first turn
// verifies the effort and remembers a success.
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
#include "vok_model/cli/program.hpp"
#include "vok_model/cli/replies.hpp"
#include "vok_model/cli/turn.hpp"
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

// What a model is, fixed when it is made: the class of the program that answers, the model
// and effort, the subscription account it is bound to, and the program file that replaces
// locating the program.
struct ModelRecord {
  const Program& agent;
  std::string model;
  std::optional<std::string> effort;
  std::optional<accounts::ModelAccount> account;
  std::optional<std::filesystem::path> program_file;

  Cli kind() const { return agent.kind(); }
  // The account's id, else "claude" or "codex".
  std::string name() const;
  // "{name}:{model}[@effort]".
  std::string model_id() const;
  // "{name} {model}[@effort]".
  std::string label() const;
  // The program file, or MissingCredential "the {} CLI is not installed ({})".
  Result<std::filesystem::path> program() const;
  // A child command for the program with the account's private environment.
  Result<vok_os::process::Command> command(const std::filesystem::path& program) const;
};

class CliModel : public session::SessionBackend {
 public:
  CliModel(const CliModel&) = delete;
  CliModel& operator=(const CliModel&) = delete;

  const ModelRecord& record() const { return record_; }
  const std::shared_ptr<CliIdle>& idle() const { return idle_; }

  // Whether the model advertises the chosen effort (for codex, listing the models once when
  // nothing is remembered; the verdict of a success is kept).
  virtual Result<void> verify_effort() const = 0;

  // Runs the program once for one request: the prompt on its standard input, the reply
  // (shaped by `schema`) read from its output when it exits, at most 600 seconds later.
  // Its output is capped at kMaxLineBytes per stream.
  virtual Result<Parsed> invoke(
      const SessionMode& mode, std::string_view prompt, std::string_view schema,
      std::optional<std::string_view> system, bool search,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never()) const = 0;

  // One turn in any session mode, under a lease of the bound account: claude over its
  // stream process, codex over its app server (sessions) or codex exec.
  Result<Exec> exec(
      const SessionMode& mode, const Input& input, std::string_view protocol_text,
      std::span<const ToolDef> tools, const OnText* on_text,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never()) const;

  // SessionBackend (the program's traits are its class's). Vendor sessions: opened with the
  // whole transcript (or from a base and an update), resumed with only what is new, a reply
  // that gave up corrected once in the same session.
  std::string label() const override { return record_.label(); }
  std::string model() const override { return record_.model_id(); }
  bool reads_pictures() const override { return true; }
  std::string account() const override { return record_.name(); }
  std::uint64_t account_revision() const override {
    return record_.account ? record_.account->revision : 0;
  }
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

  // Completions so far whose action was not a plain reply (used in tool call ids).
  mutable std::atomic<std::uint64_t> turns{0};

 protected:
  explicit CliModel(ModelRecord record);

  // The program's part of `exec`, after the lease and the effort check.
  virtual Result<Exec> turn(const SessionMode& mode, const Input& input,
                            std::string_view protocol_text, std::span<const ToolDef> tools,
                            const OnText* on_text,
                            const vok_os::sync::CancelToken& token) const = 0;
  // The vendor session a session's first turn opened; `made` is the id it was asked to use.
  virtual Result<std::string> opened_vendor(const Exec& first, std::string made) const = 0;
  // Deletes the program's files of a vendor session (an id `discard` found deletable).
  virtual void discard_files(std::string_view vendor) const = 0;
  // The end of `invoke`: runs `cmd` in the working folder `dir` under the turn's bounds and
  // reads its output with `parse`, a failure worded for the program.
  Result<Parsed> run_once(vok_os::process::Command cmd, const std::filesystem::path& dir,
                          std::string_view prompt, ParseResult (*parse)(std::string_view),
                          const vok_os::sync::CancelToken& token) const;

 private:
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

  const ModelRecord record_;
  std::shared_ptr<CliIdle> idle_;
};

// Without checks: the model and effort of `text`, the program's default model for a blank
// one ("sonnet", "default"); `program` replaces locating the program file.
std::shared_ptr<CliModel> make_model(Cli kind, std::string_view text,
                                     std::optional<std::filesystem::path> program = {});
// The effort checked as split_effort_for checks it: one of the program's effort names and, for
// codex, advertised for the model (one listing, at most 6 seconds, when nothing is remembered).
Result<std::shared_ptr<CliModel>> try_model(Cli kind, std::string_view text);
// Bound to a subscription account of the same program (checked), the effort checked against
// the account's advertised models the same way, its idle processes registered as the
// account's process stopper.
Result<std::shared_ptr<CliModel>> model_for_account(Cli kind, std::string_view text,
                                                    accounts::ModelAccount account);
// The provider for construction by name, optionally bound to an account.
Result<BoxedProvider> make_provider(Cli kind, std::string model,
                                    std::optional<accounts::ModelAccount> account = std::nullopt);

// One stateless call: the conversation as a one-off transcript, with one repair round when
// the model called a host tool directly while tools were offered.
Result<Completion> run_stateless(
    const CliModel& model, std::string_view system, std::span<const Message> messages,
    std::span<const ToolDef> tools, const OnText* on_text,
    const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never());
// A web search through the program's own search.
Result<std::vector<WebHit>> search_web(
    const CliModel& model, std::string_view query, std::size_t limit,
    const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never());

using SharedCliModel = std::shared_ptr<CliModel>;

// The session-keeping back end of a command-line agent for a provider name ("claude",
// "codex", or one of their model accounts) and a model name; nullptr for every other
// provider. Nothing is served until the command-line back ends are built.
std::shared_ptr<const session::SessionBackend> session_backend(std::string_view provider,
                                                               std::string_view model);

}  // namespace vok_model::cli
