// One external agent program as the orchestrator's `Worker`: a run starts the program's
// connector in a process group of its own (arguments, working folder, an environment of the
// allow-list alone), reports the session record {"group", "session"} through the job, drives
// one Agent Client Protocol session on it (`session`, below) and ends every process it
// started: the connection is dropped, the group killed, the child reaped, the temporary
// program home removed. A failure is worded "{label} {error} ({tail of its standard
// error})"; a cancelled job ends with "session/cancel" sent and the answer gathered so far.
//
// `stop_left` kills what a run that was cut off (a crash, a stop of the program) left: the
// group of its record, only while no process has the id or the process with it still runs
// the connector.
//
// The session driver: "initialize" (no file system, no terminal offered), the connector's
// version checked against the entry's, "session/load" of the earlier session when the agent
// can (else "session/new"), the model and the mode that asks before changes, one
// "session/prompt" with the task, its usage as a `model_call` event, its stop reason as the
// answer or an error.
//
// Thread safety: an Acp is shared read-only; each run has its own connector, connection and
// temporary home, so runs may go on at once.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vok_acp/entry.hpp"
#include "vok_acp/error.hpp"
#include "vok_orchestrate/core/worker.hpp"

namespace vok_acp::client {

namespace worker = vok_orchestrate::core::worker;

class Conn;
class Turn;

// The result of a session: the run's answer, or the error (worded without the label).
using SessionResult = std::expected<worker::WorkerRun, AcpError>;

class Acp final : public worker::Worker {
 public:
  Acp(std::filesystem::path connector, Entry entry)
      : connector_(std::move(connector)), entry_(std::move(entry)) {}

  std::string name() const override { return entry_.id; }
  std::expected<worker::WorkerRun, worker::WorkerError> run(worker::WorkerJob job) override;
  void stop_left(const vok_core::json::Value& state) override;

  const Entry& entry() const { return entry_; }
  const std::filesystem::path& connector() const { return connector_; }

  // Drives one session on a started connector (see the header comment).
  static SessionResult session(Conn& conn, const Entry& entry, const worker::WorkerJob& job,
                               const std::filesystem::path& folder,
                               const std::optional<std::string>& previous, std::optional<int> child,
                               const std::vector<std::pair<std::string, std::string>>& env,
                               Turn& turn);

 private:
  std::filesystem::path connector_;
  Entry entry_;
};

// The resume note put before the task text of a loaded session.
extern const std::string_view kResumeNote;

}  // namespace vok_acp::client
