// A whole project folder sent to another runtime as one upload: the folder is walked once
// (`Folder::read_at_most`), then every regular file goes in pieces ("parts": {"path",
// "offset", "data" in standard base64}) through "upload_project_parts" in batches of at most
// 512 KiB of file data and 200 parts, and the upload ends with exactly one
// "upload_project_finish" under a project name, or "upload_project_cancel" after any failure
// or when the progress function says stop. Every call is one of the other runtime's calls
// (`Calls`: `call`, call.hpp, with a client of that runtime, so each batch has its own time
// limit and retry); batches go one after another. The cloud's project copy is its caller
// (`for_cloud_copy`).
//
// A part never crosses a batch: a file larger than the room left is split into parts of
// consecutive offsets, the first filling the batch, each later one a whole batch of its own
// until the last. An empty file is one part with offset 0 and empty data. One 512 KiB read
// buffer serves the whole upload.
//
// Symbolic links, sockets, pipes and devices inside the folder are passed over (a link given
// as the folder itself is followed), and so is a name that is not UTF-8. A listed file that is
// no longer a regular file when it is sent (a pipe or a link put in its place) is not read:
// the upload fails with "{path}: not a regular file".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_client/client.hpp"
#include "vok_cloud/cloud.hpp"
#include "vok_desktop/error.hpp"

namespace vok_desktop::remote {

struct Folder {
  std::filesystem::path root;
  // Each regular file's path below the root ("/" between names) and size, by path then size.
  std::vector<std::pair<std::string, std::uint64_t>> files;

  // The folder, or none when it holds more than `most_files` regular files or more than
  // `most_bytes` bytes (exactly as many is allowed). Blocking.
  static DesktopResult<std::optional<Folder>> read_at_most(const std::filesystem::path& root,
                                                           std::size_t most_files,
                                                           std::uint64_t most_bytes);
  std::uint64_t bytes() const;
};

// Called between batches with (files sent, bytes sent); false stops the upload.
using Progress = std::function<bool(std::uint64_t files, std::uint64_t bytes)>;
// One named call on the other runtime: its answer, or why it failed.
using Calls = std::function<DesktopResult<vok_client::Value>(std::string_view method,
                                                             const vok_client::Value& params)>;

inline constexpr std::size_t kBatchBytes = 524'288;
inline constexpr std::size_t kBatchParts = 200;

// The whole upload: the answer of "upload_project_finish", or the failure after the upload was
// cancelled there ("the copy was stopped" when progress said stop).
DesktopResult<vok_client::Value> send_folder(const Calls& calls, const Folder& folder,
                                             std::string_view name, const Progress& progress);
// The parts of every file under `upload`: true when all went and progress said go on to the
// end, false when it said stop.
DesktopResult<bool> send_files(const Calls& calls, const Folder& folder, std::string_view upload,
                               const Progress& progress);
// Sends `parts` (left empty) as one batch; a failure is named by the batch's first path.
DesktopResult<void> flush(const Calls& calls, std::string_view upload, vok_client::Value& parts);

// The cloud copy's folder walk and upload (`vok_cloud::CloudInputs::list_for_copy`): the
// folder read within the copy's limits, then sent through the cloud's calls on its runtime.
vok_cloud::ListForCopy for_cloud_copy();

}  // namespace vok_desktop::remote
