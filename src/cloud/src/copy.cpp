// The copy of a project folder to the cloud runtime (cloud.hpp): the folder walked within
// its limits and its files sent in parts, in batches of at most 200 parts and 512 KiB of file
// data, through the runtime's upload calls by the composition's folder upload
// (`CloudInputs::list_for_copy`), and the upload finished as a new project there, or
// cancelled. Progress goes to the page as "reduzuv:cloud_copy" events, at most one "copying"
// every 250 ms while sending.
//
// The stop flag is looked at after the listing, after the runtime start, after each batch
// and at the end of the sending; a call already running is not cut short by it.
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/copy_state.hpp"
#include "vok_cloud/cloud.hpp"

namespace vok_cloud {

namespace {

constexpr std::size_t kMostFiles = 50'000;
constexpr std::uint64_t kMostBytes = 1'073'741'824;
constexpr std::string_view kStopped = "The copy was stopped.";

}  // namespace

void Cloud::send_event(const Emit& emit, Value event) const {
  {
    std::lock_guard lock(copy_mutex_);
    event["seq"] = ++copy_->seq;
    copy_->last = event;
  }
  if (emit) emit("reduzuv:cloud_copy", std::move(event));
}

CloudResult<Value> Cloud::Copies::run(const std::string& name, const std::filesystem::path& folder,
                                      const Emit& emit, const CancelToken& cancel) const {
  const Cloud& cloud = *cloud_;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(cloud.copy_mutex_);
    if (cloud.copy_->stop)
      return std::unexpected(CloudError("A copy to the cloud is already running."));
    cloud.copy_->stop = stop;
  }
  cloud.send_event(emit, {{"phase", "starting"}, {"name", name}});
  auto result = cloud.copy_folder(name, folder, emit, *stop, cancel);
  if (result)
    cloud.send_event(emit, {{"phase", "done"}, {"name", name}, {"cloud", *result}});
  else if (stop->load())
    cloud.send_event(emit, {{"phase", "stopped"}, {"name", name}});
  else
    cloud.send_event(emit,
                     {{"phase", "failed"}, {"name", name}, {"error", result.error().message()}});
  {
    std::lock_guard lock(cloud.copy_mutex_);
    cloud.copy_->stop.reset();
  }
  return result;
}

void Cloud::Copies::stop() const {
  std::lock_guard lock(cloud_->copy_mutex_);
  if (cloud_->copy_->stop) cloud_->copy_->stop->store(true);
}

Value Cloud::Copies::last() const {
  std::lock_guard lock(cloud_->copy_mutex_);
  return cloud_->copy_->last;
}

void Cloud::Copies::clear() const {
  std::lock_guard lock(cloud_->copy_mutex_);
  if (!cloud_->copy_->stop) cloud_->copy_->last = nullptr;
}

CloudResult<Value> Cloud::copy_folder(const std::string& name, const std::filesystem::path& folder,
                                      const Emit& emit, const std::atomic<bool>& stop,
                                      const CancelToken& cancel) const {
  // 1. The listing.
  if (!list_for_copy_)
    return std::unexpected(
        CloudError("The project's folder could not be read: this program "
                   "copies no folders"));
  auto listing = list_for_copy_(folder, kMostFiles, kMostBytes);
  if (!listing)
    return std::unexpected(
        CloudError("The project's folder could not be read: " + listing.error().message()));
  if (!*listing)
    return std::unexpected(CloudError(
        "\u201c" + name +
        "\u201d is larger than Copy to Cloud takes (1 GB or 50000 files). Folders such as .git "
        "or node_modules count too."));
  const FolderCopy files = std::move(**listing);
  if (stop.load()) return std::unexpected(CloudError(std::string(kStopped)));

  // 3. The runtime, under the runtime lock.
  RuntimeAccess access;
  {
    auto lock = runtime_lock_->lock(cancel);
    if (!lock) return std::unexpected(CloudError("request cancelled"));
    access = VOK_TRY(runtime().access(cancel));
  }
  if (stop.load()) return std::unexpected(CloudError(std::string(kStopped)));

  // 5. The totals, then a "copying" after a batch once 250 ms passed since the last.
  auto copying = [&](std::uint64_t sent_files, std::uint64_t sent_bytes) {
    send_event(emit, {{"phase", "copying"},
                      {"name", name},
                      {"files", sent_files},
                      {"bytes", sent_bytes},
                      {"total_files", files.files},
                      {"total_bytes", files.bytes}});
  };
  copying(0, 0);
  auto clock = std::chrono::steady_clock::now();
  const CopyProgress progress = [&](std::uint64_t sent_files, std::uint64_t sent_bytes) {
    if (std::chrono::steady_clock::now() - clock >= timings_.progress) {
      copying(sent_files, sent_bytes);
      clock = std::chrono::steady_clock::now();
    }
    return !stop.load();
  };

  // 6.–10. The upload: opened, its batches, then finished, or cancelled after a failure or a
  // stop.
  const CopyCall call = [&](std::string_view method, const Value& params) {
    return runtime().call(access, method, params, cancel);
  };
  auto sent = files.send(call, name, progress);
  if (sent) return std::move(*sent);
  // 11. Reworded.
  if (stop.load()) return std::unexpected(CloudError(std::string(kStopped)));
  std::fprintf(stderr, "vok-desktop: copy to cloud: %s\n", sent.error().chain().c_str());
  return std::unexpected(
      CloudError("The copy stopped: " + sent.error().message() + ". Try again in a moment."));
}

}  // namespace vok_cloud
