// The program's own self-update: one process-wide status that the page reads and follows, the
// check that finds a newer signed release, downloads it, proves its signature and installs it
// in place of the program, and the updater that does the release mechanics.
//
// Status (JSON, "state" first, each with "current", the running version): "idle", "checking",
// "current"; "downloading" {"version", "downloaded", "total" (null when not announced)};
// "installing", "ready" {"version"}; "failed" {"kind": "check" | "download" | "verification" |
// "install"}.
//
// The release source and the signing key are settings fixed in the program (`UpdaterSettings`);
// nothing of them comes from the page. The install never leaves a half-written program: the
// package goes to a name of its own beside the program, synced, the running program is kept as
// "{name}.previous", and one rename puts the new one in place; a check cut short at any point
// (kill -9, SIGTERM) leaves the old program in place, and its next start clears what was left.
//
// Threads: `set` stores the status under one lock and sends it to the listener under
// another; one check runs at a time in the process (the second caller gets the status of the
// moment).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vok_core/json/value_decl.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_update/minisign.hpp"

namespace vok_update::native {

using Value = vok_core::json::Value;

enum class Failure : std::uint8_t { check, download, verification, install };

struct Status {
  std::string state = "idle";
  std::string current;
  std::optional<std::string> version{};
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total{};
  Failure kind = Failure::check;
};
Value status_json(const Status& status);

// The process-wide status and its one listener.
void set(Status status);
Status status();
// Sends the status at once, then makes `listener` the one that hears every change.
void events(std::function<void(const Value&)> listener);

// Whether the program at `program` can be replaced where it stands: a probe file
// ".vok-update-{pid}" made exclusively beside it and removed.
UpdateResult<void> replacement_location(const std::filesystem::path& program);

// One release offered by the release source.
struct Update {
  std::string version;
  std::string url;
  std::string signature;
};

// The release mechanics: what the check relies on.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual UpdateResult<std::optional<Update>> check(const vok_os::sync::CancelToken& cancel) = 0;
  // Calls `chunk` with each received piece's length and the announced total.
  virtual UpdateResult<std::string> download(
      const Update& update,
      const std::function<void(std::size_t, std::optional<std::uint64_t>)>& chunk,
      const vok_os::sync::CancelToken& cancel) = 0;
  virtual UpdateResult<void> prove(const Update& update, std::string_view package) = 0;
  virtual UpdateResult<void> install(std::string_view package) = 0;
};

// The settings fixed in the program.
struct UpdaterSettings {
  std::string endpoint;           // the release record's HTTPS address
  std::string public_key;         // minisign public key, Base64 of its text
  std::string current;            // the running version
  std::filesystem::path program;  // the file the release replaces
  bool allow_downgrades = false;
  std::string ca_file{};  // extra trust anchors (tests)
  // The release record's whole request, and every wait for the package's next bytes.
  std::chrono::milliseconds timeout{60'000};
};

// The release record at `endpoint`: {"version", "url", "signature"}, at most 64 KiB; the
// package at most 512 MiB, over HTTPS only.
std::unique_ptr<Updater> release_updater(UpdaterSettings settings);

// Whether `offered` is newer than `running` (dotted numbers compared as numbers).
bool newer(std::string_view offered, std::string_view running);

// Removes what an interrupted install left beside `program` (".{name}.update-*").
void sweep(const std::filesystem::path& program);

// One check: asks, downloads, proves, installs; the status it leaves. A second call while one
// runs answers the status of the moment. `on_ready` is called once by the check that installed
// a release, after its "ready" status was set.
Status check_and_install(Updater& updater, const std::string& current,
                         const std::filesystem::path& program,
                         const vok_os::sync::CancelToken& cancel,
                         const std::function<void(const Status&)>& on_ready = {});

}  // namespace vok_update::native
