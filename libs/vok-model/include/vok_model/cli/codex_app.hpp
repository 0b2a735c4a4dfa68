// CodexApp: the client of one `codex app-server` child, a long-lived peer speaking JSON-RPC
// 2.0 over its standard streams, one compact JSON message per line. The client starts the
// server (for a model account or the person's own codex set-up) with the switches that take
// its own tools away, performs the initialize handshake, numbers its requests and matches
// their answers, refuses every request the server sends to the host (the host runs its own
// tools), reads the server's configuration once to build the overrides that keep the agent
// away from its own tools and MCP servers, and records the rate-limit reports it sends.
//
// One user at a time; moved, never copied. There is no background reader: messages are
// read only while an operation waits. Stopping or dropping it kills the server's group.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_core/result.hpp"
#include "vok_core/version.hpp"
#include "vok_model/accounts/model_account.hpp"
#include "vok_model/catalog/backend.hpp"
#include "vok_model/cli/live_process.hpp"
#include "vok_model/usage.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_model::codex_app {

using Json = vok_core::json::Value;

// The version the client names in initialize: the program's own.
inline constexpr std::string_view kClientVersion = vok_core::kVersion;
// The time limit of each request but a turn.
inline constexpr std::chrono::seconds kRequestLimit{60};

struct AppError {
  enum class Kind : std::uint8_t {
    Transport,  // the server failed to start, stopped, a write or read failed, an unusable answer
    Failed,     // a request failed for a reason the server, the account or the vendor gave
    TimedOut,   // no answer before the deadline
  };
  Kind kind = Kind::Transport;
  std::string text;  // empty for TimedOut

  static AppError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static AppError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static AppError timed_out() { return {Kind::TimedOut, {}}; }
  friend bool operator==(const AppError&, const AppError&) = default;
};

template <class T>
using AppResult = vok_core::Expected<T, AppError>;

class CodexApp {
 public:
  // Starts and initialises a server with the given client version (no usage read). With a
  // `cap`, no wait of this client (the handshake included) goes past it: TimedOut.
  static AppResult<CodexApp> start_catalog_for(
      const std::filesystem::path& program, const std::optional<accounts::ModelAccount>& account,
      std::string_view version,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never(),
      std::optional<vok_os::sync::Deadline> cap = std::nullopt);
  // The same with kClientVersion, then one rate-limit read whose report is recorded (its
  // failure is ignored).
  static AppResult<CodexApp> start_for(
      const std::filesystem::path& program, const std::optional<accounts::ModelAccount>& account,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never(),
      std::optional<vok_os::sync::Deadline> cap = std::nullopt);

  CodexApp(CodexApp&&) noexcept = default;
  CodexApp& operator=(CodexApp&&) noexcept = default;

  // Writes one message as a line.
  AppResult<void> write(const Json& message);
  // Writes the notification `method` (no params).
  AppResult<void> notify(std::string_view method);
  // Writes a request with the next id (used up even when the write fails) and gives the id.
  AppResult<std::uint64_t> send_request(std::string_view method, Json params);
  // The next message for the caller (answers and notifications; server requests are
  // refused on the way, lines that are not JSON skipped).
  AppResult<Json> next(vok_os::sync::Deadline deadline,
                       const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never());
  // Sends a request and waits at most `limit` for its answer: the result (null when the
  // answer has none) or Failed "{method}: {error text}". Other messages on the way are
  // dropped.
  AppResult<Json> request(
      std::string_view method, Json params, std::chrono::milliseconds limit,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never());
  // The host overrides, read with config/read on first use and kept.
  AppResult<Json> prepare_host(
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never());
  // Records the rate-limit reports `value` carries, for the account or the own set-up.
  void record_limits(const Json& value) const;
  // The paged model list (at most 20 pages; hidden entries and ones without an id left
  // out); none when a page request fails.
  std::optional<std::vector<catalog::ModelOption>> models(
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never());
  // The thread of a turn: a new one (thread/start with `settings`, the host overrides, the
  // instructions), or `resume` (thread/resume unless this server already serves it).
  AppResult<std::string> start_thread(
      const std::optional<std::string>& resume, Json settings, std::string_view instructions,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never());
  // What a turn gave: its last agent message and its usage.
  struct TurnOutput {
    std::string message;
    Usage usage;
  };
  // Runs turn/start with `params` on `thread` and follows its notifications until it
  // completes, at most until `deadline`; pieces of the reply's "text" go to `on_text`.
  AppResult<TurnOutput> turn(
      const std::string& thread, Json params, vok_os::sync::Deadline deadline,
      const std::function<void(std::string_view)>* on_text,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never());
  // The signed-in account's e-mail (account/read); none when it cannot be had.
  std::optional<std::string> identity(
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never());
  // Kills the server's group and waits for it at most 5 seconds.
  void stop() &&;

  cli::LiveProcess& process() { return process_; }
  const std::optional<accounts::ModelAccount>& account() const { return account_; }
  std::set<std::string>& threads() { return threads_; }
  std::uint64_t last_id() const { return next_id_; }

 private:
  CodexApp(cli::LiveProcess process, std::optional<accounts::ModelAccount> account)
      : process_(std::move(process)), account_(std::move(account)) {}

  cli::LiveProcess process_;
  std::optional<accounts::ModelAccount> account_;
  std::optional<vok_core::json::BoxedValue> host_overrides_;
  std::set<std::string> threads_;
  std::uint64_t next_id_ = 0;
  std::optional<vok_os::sync::Deadline> cap_;
};

// The overrides that keep the agent away from its own tools, from a config/read result:
// web search off, the seven features off, every configured MCP server disabled.
AppResult<Json> host_config(const Json& result);
// The object that opens or resumes a thread in `cwd`: read-only sandbox, never asking.
Json thread_settings(const std::filesystem::path& cwd, const std::optional<std::string>& model);
// An error value's "message" text, else its compact JSON.
std::string error_text(const Json& error);
// One entry of a model/list page as a model choice; none for a hidden entry or one without
// a text "model" or "id".
std::optional<catalog::ModelOption> model_entry(const Json& entry);
// A token-usage report as Usage (null: nothing measured).
Usage turn_usage(const Json& report);

}  // namespace vok_model::codex_app
