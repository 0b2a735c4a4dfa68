// The copy of a project folder to the cloud runtime (cloud.hpp): the folder listed within
// its limits, the runtime started, every file sent in parts of batches of at most 200 parts
// and 512 KiB of file data through the runtime's upload calls, and the upload finished as a
// new project there, or cancelled. Progress goes to the page as "reduzuv:cloud_copy" events,
// at most one "copying" every 250 ms while sending.
//
// The stop flag is looked at after the listing, after the runtime start, after each batch
// and at the end of the sending; a call already running is not cut short by it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "copy_state.hpp"
#include "vok_cloud/cloud.hpp"
#include "vok_core/ids.hpp"
#include "vok_net/base64.hpp"

namespace vok_cloud {

namespace {

constexpr std::size_t kMostFiles = 50'000;
constexpr std::uint64_t kMostBytes = 1'073'741'824;
constexpr std::size_t kBatchParts = 200;
constexpr std::size_t kBatchBytes = 524'288;
constexpr std::string_view kStopped = "The copy was stopped.";

struct Listed {
  std::string path;  // relative, "/" between folders
  std::uint64_t size = 0;
};

// The regular files under `root`, sorted by path; none when over a limit. Links are not
// followed and not listed.
CloudResult<std::optional<std::vector<Listed>>> list_folder(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<Listed> files;
  std::uint64_t bytes = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return std::unexpected(CloudError(ec.message()));
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(CloudError(ec.message()));
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(CloudError(ec.message()));
    if (!fs::is_regular_file(status)) continue;
    const auto size = it->file_size(ec);
    if (ec) return std::unexpected(CloudError(ec.message()));
    if (files.size() + 1 > kMostFiles || size > kMostBytes - bytes)
      return std::optional<std::vector<Listed>>();
    bytes += size;
    files.push_back({it->path().lexically_relative(root).generic_string(), size});
  }
  if (ec) return std::unexpected(CloudError(ec.message()));
  std::sort(files.begin(), files.end(),
            [](const Listed& a, const Listed& b) { return a.path < b.path; });
  return std::optional(std::move(files));
}

// A listed file opened for sending: never through a link, and only while it is still a regular
// file (a pipe put in its place would hold the copy for ever). One byte is read ahead, so a
// piece knows whether the file ended with it.
class Source {
 public:
  explicit Source(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)) {
    struct stat st {};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
      errno = EINVAL;
    }
    if (fd_ < 0) error_ = errno;
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The system's reason when the file could not be opened as a regular file.
  std::optional<std::string> failed() const {
    if (fd_ >= 0) return std::nullopt;
    return error_ == EINVAL ? std::string("not a regular file") : std::strerror(error_);
  }
  // Fills out[0, n) as far as the file goes; `ended` when nothing follows those bytes.
  CloudResult<std::size_t> fill(char* out, std::size_t n, bool& ended) {
    std::size_t got = 0;
    if (has_ahead_ && n > 0) {
      out[got++] = ahead_;
      has_ahead_ = false;
    }
    ended = false;
    while (got < n) {
      const auto r = ::read(fd_, out + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(CloudError(std::strerror(errno)));
      if (r == 0) {
        ended = true;
        return got;
      }
      got += static_cast<std::size_t>(r);
    }
    for (;;) {
      char c = 0;
      const auto r = ::read(fd_, &c, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(CloudError(std::strerror(errno)));
      if (r == 0)
        ended = true;
      else {
        ahead_ = c;
        has_ahead_ = true;
      }
      return got;
    }
  }

 private:
  int fd_ = -1;
  int error_ = 0;
  // The byte read past a full piece to learn whether the file ends there (a plain pair: GCC
  // takes an optional<char> for one it may read before it is set).
  char ahead_ = 0;
  bool has_ahead_ = false;
};

std::string upload_id() {
  auto id = vok_core::ids::random_uuid();
  std::erase(id, '-');
  return id;
}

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
  auto listing = list_folder(folder);
  if (!listing)
    return std::unexpected(
        CloudError("The project's folder could not be read: " + listing.error().message()));
  if (!*listing)
    return std::unexpected(CloudError(
        "\u201c" + name +
        "\u201d is larger than Copy to Cloud takes (1 GB or 50000 files). Folders such as .git "
        "or node_modules count too."));
  const auto files = std::move(**listing);
  if (stop.load()) return std::unexpected(CloudError(std::string(kStopped)));

  // 3. The runtime, under the runtime lock.
  RuntimeAccess access;
  {
    auto lock = runtime_lock_->lock(cancel);
    if (!lock) return std::unexpected(CloudError("request cancelled"));
    access = VOK_TRY(runtime().access(cancel));
  }
  if (stop.load()) return std::unexpected(CloudError(std::string(kStopped)));

  // 5. The totals.
  std::uint64_t total_bytes = 0;
  for (const auto& f : files) total_bytes += f.size;
  auto progress = [&](std::uint64_t sent_files, std::uint64_t sent_bytes) {
    send_event(emit, {{"phase", "copying"},
                      {"name", name},
                      {"files", sent_files},
                      {"bytes", sent_bytes},
                      {"total_files", files.size()},
                      {"total_bytes", total_bytes}});
  };
  progress(0, 0);
  auto clock = std::chrono::steady_clock::now();

  // 6, 7. The upload, opened.
  const auto id = upload_id();
  bool stopped = false;
  auto sending = [&]() -> CloudResult<void> {
    VOK_TRY(runtime().call(access, "upload_project_parts",
                           {{"upload", id}, {"parts", Value::array()}}, cancel));
    std::string buffer(kBatchBytes, '\0');
    Value batch = Value::array();
    std::string first_path;
    std::size_t batch_bytes = 0;
    std::uint64_t batch_files = 0;
    std::uint64_t sent_files = 0;
    std::uint64_t sent_bytes = 0;
    auto flush = [&]() -> CloudResult<void> {
      if (auto sent = runtime().call(access, "upload_project_parts",
                                     {{"upload", id}, {"parts", std::move(batch)}}, cancel);
          !sent)
        return std::unexpected(CloudError(first_path + ": " + sent.error().message()));
      sent_files += batch_files;
      sent_bytes += batch_bytes;
      batch = Value::array();
      batch_bytes = 0;
      batch_files = 0;
      if (std::chrono::steady_clock::now() - clock >= timings_.progress) {
        progress(sent_files, sent_bytes);
        clock = std::chrono::steady_clock::now();
      }
      if (stop.load()) stopped = true;
      return {};
    };
    for (const auto& file : files) {
      Source in(folder / file.path);
      if (auto failed = in.failed()) return std::unexpected(CloudError(file.path + ": " + *failed));
      std::uint64_t offset = 0;
      for (;;) {
        // A piece fills the room left in the batch, or ends with the file.
        const std::size_t room = kBatchBytes - batch_bytes;
        bool ended = false;
        auto read = in.fill(buffer.data(), room, ended);
        if (!read) return std::unexpected(CloudError(file.path + ": " + read.error().message()));
        const std::size_t got = *read;
        if (got > 0 || (ended && offset == 0)) {
          if (batch.empty()) first_path = file.path;
          batch.push_back({{"path", file.path},
                           {"offset", offset},
                           {"data", vok_net::base64(std::string_view(buffer.data(), got))}});
          batch_bytes += got;
          offset += got;
        }
        if (ended) ++batch_files;
        if (batch_bytes >= kBatchBytes || batch.size() >= kBatchParts) {
          VOK_TRY(flush());
          if (stopped) return {};
        }
        if (ended) break;
      }
    }
    if (!batch.empty()) {
      VOK_TRY(flush());
    } else if (std::chrono::steady_clock::now() - clock >= timings_.progress) {
      progress(sent_files, sent_bytes);
    }
    if (stop.load()) stopped = true;
    return {};
  };

  auto rephrase = [&](const CloudError& e) {
    if (stop.load()) return CloudError(std::string(kStopped));
    std::fprintf(stderr, "vok-desktop: copy to cloud: %s\n", e.chain().c_str());
    return CloudError("The copy stopped: " + e.message() + ". Try again in a moment.");
  };
  auto cancel_upload = [&] {
    // Its outcome changes nothing: the copy has failed either way.
    (void)runtime().call(access, "upload_project_cancel", {{"upload", id}}, cancel);
  };
  if (auto sent = sending(); !sent) {
    cancel_upload();
    return std::unexpected(rephrase(sent.error()));
  }
  if (stopped) {
    cancel_upload();
    return std::unexpected(CloudError(std::string(kStopped)));
  }
  auto finished =
      runtime().call(access, "upload_project_finish", {{"upload", id}, {"name", name}}, cancel);
  if (!finished) {
    cancel_upload();
    return std::unexpected(rephrase(finished.error()));
  }
  return std::move(*finished);
}

}  // namespace vok_cloud
