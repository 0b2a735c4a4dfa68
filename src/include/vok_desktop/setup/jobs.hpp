// Setup jobs: one install plan carried out in the background for the setup page, started by
// "reduzuv.run" (which answers the job's id at once) and reported as "reduzuv:job" feature
// events {"id", "state", "text"[, "percent"]}: "running" with each output line of a program
// (cleaned of terminal escapes) or a download's status and whole percent (null without a
// size), then one end: "done" with an empty text, or "failed" with the error's text.
//
// A program runs in a process group of its own, standard input the null device, for at most
// 900 seconds ("deadline has elapsed"), and fails with its last non-empty output line (or "it
// stopped with an error") unless it exits 0; its whole group is killed when the job ends,
// however it ends. Its output lines reach the job through a channel of 256 lines that drops
// the oldest when the page's events cannot keep up, so a program that prints fast is never
// held back and never fills the memory. A sign-in of a model account stops the account's
// processes, holds its sign-in lease, runs in its private environment, and succeeds only when
// the account's status says it is signed in afterwards ("Sign-in did not finish. Try
// again.").
//
// A download posts {"model", "stream": true} to "{OLLAMA_HOST}/api/pull" and reads its NDJSON
// lines: "Ollama is not running", "Ollama said {status}", a line's "error" as it is, the
// transfer's error. Consecutive lines of the same whole percent give one event.
//
// Cancelling a job ("reduzuv.cancel_job") interrupts it at once, a download's transfer
// included; the cancelled job sends no end of its own (the cancel's "Sign-in cancelled." is its
// last event).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vok_connect/model_accounts/model_account.hpp"
#include "vok_desktop/setup/plans.hpp"
#include "vok_host/feed.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_desktop::setup {

// The jobs running now, by id, and the threads they run on. Destroying it cancels them all and
// waits for their threads.
class Jobs {
 public:
  Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;
  ~Jobs();

  // The next id (1, 2, …), taken whether or not the job then starts.
  std::uint64_t next_id() { return ++counter_; }
  // Starts the job `id` on a thread of its own.
  void start(std::uint64_t id, Plan plan,
             std::optional<vok_connect::model_accounts::ModelAccount> account,
             vok_host::Emitter emitter, Settings settings);
  // Cancels the job `id` when it runs; false when there is none.
  bool cancel(std::uint64_t id);
  bool running(std::uint64_t id) const;

 private:
  struct Worker;
  // Sends the job's end unless it was cancelled, and forgets it.
  void end(std::uint64_t id, const vok_host::Emitter& emitter, const DesktopResult<void>& result);

  std::atomic<std::uint64_t> counter_{0};
  mutable std::mutex lock_;
  std::map<std::uint64_t, vok_os::sync::CancelToken> live_;
  std::list<std::unique_ptr<Worker>> workers_;
};

// The line without carriage returns and terminal escape sequences.
std::string strip_ansi(std::string_view line);

// The program job and the download, run to their end on the calling thread (their progress
// events carry `id`).
DesktopResult<void> command(const vok_host::Emitter& emitter, std::uint64_t id, const Command& plan,
                            const std::optional<vok_connect::model_accounts::ModelAccount>& account,
                            const vok_os::sync::CancelToken& cancel);
DesktopResult<void> pull(const vok_host::Emitter& emitter, std::uint64_t id, std::string_view model,
                         const Settings& settings, const vok_os::sync::CancelToken& cancel);

}  // namespace vok_desktop::setup
