// The catalog of external coding-agent programs this program drives as workers: Claude
// Code, Codex and Grok, each reached through an Agent Client Protocol connector program.
// It answers the orchestrator's `Workers` questions: which programs this computer offers
// and how far each is set up (`offers`), the command that installs, updates or signs in to
// one (`setup`, run by the host in a Terminal), and a worker to run tasks on (`worker`).
//
// Nothing is kept between answers: each is computed from the environment and the files
// afresh. The only files written are Grok's private home `<workers>/grok` and its fixed
// `config.toml` there. Check commands (a connector's "--version") run with the allow-listed
// environment only and are killed after 3 seconds ("timed_out").
//
// Thread safety: every operation may be called from any thread; two preparations of Grok's
// home at once write the same bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_acp/entry.hpp"
#include "vok_acp/error.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_orchestrate/core/worker.hpp"

namespace vok_acp {

namespace worker = vok_orchestrate::core::worker;

// Grok's `config.toml`, exactly.
extern const std::string_view kGrokConfig;

// What a check command left: its output and exit code, or a failure that says whether it
// was the time limit.
struct CheckOutput {
  std::string out;
  std::string err;
  bool success = false;
};
struct CheckFailure {
  std::string message;
  bool timed_out = false;
};

class Catalog final : public worker::Workers {
 public:
  explicit Catalog(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  std::expected<std::shared_ptr<worker::Worker>, worker::WorkerError> worker(
      std::string_view id) const override;
  std::vector<worker::WorkerOffer> offers() const override;
  std::expected<std::optional<worker::WorkerSetup>, worker::WorkerError> setup(
      std::string_view spec, std::string_view action_id) const override;

  const std::vector<Entry>& entries() const { return entries_; }

  // The connector's path: the override variable's file alone when it is set, else
  // `<home>/node_modules/.bin/<connector>`, else the first in PATH; a regular file each.
  static std::optional<std::filesystem::path> find(const Entry& entry);
  // Runs a check command (3 seconds at most, polled every 25 ms).
  static std::expected<CheckOutput, CheckFailure> output(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         const Entry& entry);
  // The version a check printed: its first digit-led word, cut to digits and dots.
  static std::optional<std::string> version(std::string_view text);
  // The offer with the full check (Grok's), and the compatibility offer (the others').
  static worker::WorkerOffer offer(const Entry& entry);
  static worker::WorkerOffer compatibility_offer(const Entry& entry);
  static worker::WorkerAction action(const Entry& entry, std::string_view kind, std::string label);
  // Makes the entry's home and its fixed configuration, or NotPrepared.
  static std::expected<void, AcpError> prepare(const Entry& entry);
  // The command of a setup action ("install", "update", "sign_in"), or NotPrepared,
  // NoSetupAction or NotInstalled.
  static std::expected<worker::WorkerSetup, AcpError> setup_for(const Entry& entry,
                                                                std::string_view kind);

 private:
  std::vector<Entry> entries_;
};

// The three entries, Grok's home in `workers` (none: Grok has no home).
std::vector<Entry> entries_at(const std::optional<std::filesystem::path>& workers);

}  // namespace vok_acp
