// A project folder sent to another runtime in parts (upload.hpp).
#include "vok_desktop/remote/upload.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <system_error>

#include "vok_core/ids.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_net/base64.hpp"

namespace vok_desktop::remote {

namespace {

namespace fs = std::filesystem;
using vok_client::Value;

// 32 lower-case hex digits: a fresh UUID v4 without its hyphens.
std::string upload_id() {
  std::string id = vok_core::ids::random_uuid();
  std::erase(id, '-');
  return id;
}

// With an empty prefix the system's message stands alone.
DesktopError system_error(std::string_view prefix, const std::error_code& ec) {
  return DesktopError(prefix.empty() ? ec.message() : fmt::format("{}: {}", prefix, ec.message()));
}

// One open file of the folder, closed when it goes.
class OpenFile {
 public:
  // The file at `path`, opened never through a link and only while it is a regular file (a
  // pipe put in its place would hold the upload for ever); else the system's reason, or "not
  // a regular file".
  static std::expected<OpenFile, std::string> regular(const fs::path& path) {
    // O_NONBLOCK lets the open of a pipe return at once instead of waiting for a writer, so the
    // type check below can refuse it. O_NOFOLLOW covers the last component of the path only.
    OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.fd_ < 0) return std::unexpected(std::string(std::strerror(errno)));
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file checked is the file that will be
    // read even if the path is replaced meanwhile.
    if (::fstat(file.fd_, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    return file;
  }
  // The moved-from object is left with -1, which its destructor skips, so the descriptor is closed
  // once.
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&&) = delete;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads until `buffer` holds `want` bytes or the file ends; the bytes read, or -1.
  long fill(char* buffer, std::size_t want) const {
    // A single read may return less than asked for before the end. Looping makes a short count
    // mean the end of the file, which `send_files` relies on.
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::read(fd_, buffer + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Bytes already read are given up, and errno is left for the caller's message.
        return -1;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
  }

 private:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

// Walks the folder with a stack of folders still to visit and lists each regular file by its path
// relative to the root, with its size. An empty optional means the folder is over a limit, while
// an error means it could not be read.
DesktopResult<std::optional<Folder>> Folder::read_at_most(const fs::path& root,
                                                          std::size_t most_files,
                                                          std::uint64_t most_bytes) {
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    return std::unexpected(DesktopError(fmt::format("{} is not a folder", root.string())));
  Folder out{.root = root, .files = {}};
  std::uint64_t total = 0;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(system_error(folder.string(), ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(system_error({}, ec));
      const fs::directory_entry& entry = *it;
      // The status of the entry itself, not of a link's target: links are neither followed nor
      // listed, so a link back to a parent cannot make the walk endless.
      const fs::file_status status = entry.symlink_status(ec);
      if (ec) return std::unexpected(system_error({}, ec));
      const bool is_folder = fs::is_directory(status);
      if (!is_folder && !fs::is_regular_file(status)) continue;
      const fs::path relative = entry.path().lexically_relative(root);
      const std::string text = relative.generic_string();
      // A path that leaves the root starts with the component ".."; a name such as "..notes"
      // is the project's own.
      if (relative.empty() || *relative.begin() == ".." || !vok_core::text::valid_utf8(text))
        continue;
      // Folders are visited but not listed, so an empty one leaves no trace in the result. A
      // folder skipped above for its name takes its contents with it.
      if (is_folder) {
        stack.push_back(entry.path());
        continue;
      }
      const std::uint64_t size = entry.file_size(ec);
      if (ec) return std::unexpected(system_error({}, ec));
      out.files.emplace_back(text, size);
      total += size;
      // Tested after adding, so a folder exactly at a limit is accepted: with `most_files` 2, the
      // third file ends the walk.
      if (out.files.size() > most_files || total > most_bytes) return std::optional<Folder>();
    }
  }
  // Directory order is unspecified; sorting by path makes the sending order repeatable.
  std::ranges::sort(out.files);
  return std::optional<Folder>(std::move(out));
}

// Adds the sizes seen when the folder was listed, which can differ from what is sent if a file
// changes later.
std::uint64_t Folder::bytes() const {
  std::uint64_t total = 0;
  for (const auto& [path, size] : files) total += size;
  return total;
}

DesktopResult<void> flush(const Calls& calls, std::string_view upload, Value& parts) {
  // Takes the batch and leaves an empty array in its place, so the caller can go on filling
  // `parts`. This happens even when the call fails.
  Value batch = std::exchange(parts, Value::array());
  std::string first;
  // A batch may hold several files; the error is labelled with the path of its first part.
  if (batch.is_array() && !batch.empty())
    if (const auto path = batch[0].find("path"); path != batch[0].end() && path->is_string())
      first = path->get<std::string>();
  Value params = Value::object();
  params["upload"] = std::string(upload);
  params["parts"] = std::move(batch);
  auto sent = calls("upload_project_parts", params);
  if (!sent)
    return std::unexpected(DesktopError(fmt::format("{}: {}", first, sent.error().message())));
  return {};
}

// Packs the files into batches limited by bytes and by number of parts, splitting a large file
// over several. True means everything was sent, false that `progress` asked to stop; neither
// finishes the upload, which is left to `send_folder`.
DesktopResult<bool> send_files(const Calls& calls, const Folder& folder, std::string_view upload,
                               const Progress& progress) {
  {
    // A first call without parts names the upload, so a folder with no files also opens one before
    // it is finished.
    Value opening = Value::object();
    opening["upload"] = std::string(upload);
    opening["parts"] = Value::array();
    if (auto opened = calls("upload_project_parts", opening); !opened)
      return std::unexpected(opened.error());
  }
  std::vector<char> buffer(kBatchBytes);
  Value parts = Value::array();
  // Pending counts belong to the batch being filled and join the sent counts only once its call
  // succeeded, so `progress` never reports unsent data.
  std::uint64_t pending_bytes = 0;
  std::uint64_t pending_files = 0;
  std::uint64_t sent_files = 0;
  std::uint64_t sent_bytes = 0;
  const auto sent_batch = [&]() -> DesktopResult<bool> {
    if (auto sent = flush(calls, upload, parts); !sent) return std::unexpected(sent.error());
    sent_files += pending_files;
    sent_bytes += pending_bytes;
    pending_files = 0;
    pending_bytes = 0;
    return progress(sent_files, sent_bytes);
  };
  for (const auto& [path, size] : folder.files) {
    auto opened = OpenFile::regular(folder.root / path);
    if (!opened) return std::unexpected(DesktopError(fmt::format("{}: {}", path, opened.error())));
    const OpenFile& file = *opened;
    std::uint64_t offset = 0;
    for (;;) {
      // At least one byte, because a full batch is sent before the next read.
      const std::size_t room = kBatchBytes - static_cast<std::size_t>(pending_bytes);
      const long got = file.fill(buffer.data(), room);
      if (got < 0)
        return std::unexpected(DesktopError(fmt::format("{}: {}", path, std::strerror(errno))));
      const auto length = static_cast<std::size_t>(got);
      const bool ended = length < room;
      // An empty file still gets one part with no data, or it would be missing on the other side.
      // A file of `kBatchBytes` + 10 bytes that starts a batch gets two parts, at offset 0 and at
      // offset `kBatchBytes`.
      if (length > 0 || (ended && offset == 0)) {
        Value part = Value::object();
        part["path"] = path;
        part["offset"] = offset;
        part["data"] = vok_net::base64(std::string_view(buffer.data(), length));
        parts.push_back(std::move(part));
      }
      pending_bytes += length;
      offset += length;
      if (ended) ++pending_files;
      // Empty files add no bytes, so a long run of them is bounded by the part limit alone.
      if (pending_bytes >= kBatchBytes || parts.size() >= kBatchParts || !ended) {
        // A file that filled the batch exactly may still have bytes after it: the next read
        // tells, and a file that ended there gets no further part.
        const bool go_on = VOK_TRY(sent_batch());
        if (!go_on) return false;
      }
      if (ended) break;
    }
  }
  if (!parts.empty()) return sent_batch();
  sent_files += pending_files;  // files that ended exactly where their last batch did
  return progress(sent_files, sent_bytes);
}

// Runs one upload under a fresh id: the files, then the finish call. A stop, a failed batch or a
// failed finish all lead to the cancel call.
DesktopResult<Value> send_folder(const Calls& calls, const Folder& folder, std::string_view name,
                                 const Progress& progress) {
  const std::string upload = upload_id();
  Value id = Value::object();
  id["upload"] = upload;
  // This text stands when `progress` ended the copy; a real failure replaces it.
  DesktopError failed("the copy was stopped");
  if (auto sent = send_files(calls, folder, upload, progress); !sent) {
    failed = sent.error();
  } else if (*sent) {
    Value finish = id;
    finish["name"] = std::string(name);
    auto finished = calls("upload_project_finish", finish);
    if (finished) return std::move(*finished);
    failed = finished.error();
  }
  // The cancel's own failure changes nothing the person can do.
  (void)calls("upload_project_cancel", id);
  return std::unexpected(std::move(failed));
}

// Adapts the listing and the sending above to the cloud library's types. Only the error's message
// crosses between them.
vok_cloud::ListForCopy for_cloud_copy() {
  return [](const fs::path& root, std::size_t most_files, std::uint64_t most_bytes)
             -> vok_cloud::CloudResult<std::optional<vok_cloud::FolderCopy>> {
    auto read = Folder::read_at_most(root, most_files, most_bytes);
    if (!read) return std::unexpected(vok_cloud::CloudError(read.error().message()));
    if (!*read) return std::optional<vok_cloud::FolderCopy>();
    // Shared, so that copies of the send function use one listing. The files' contents are read
    // only when it runs, so a file deleted since the listing makes the send fail.
    auto folder = std::make_shared<const Folder>(std::move(**read));
    vok_cloud::FolderCopy copy;
    copy.files = folder->files.size();
    copy.bytes = folder->bytes();
    copy.send = [folder](const vok_cloud::CopyCall& call, const std::string& name,
                         const vok_cloud::CopyProgress& progress) -> vok_cloud::CloudResult<Value> {
      // Holding `call` by reference is enough, as `send_folder` uses it only until it returns.
      const Calls calls = [&call](std::string_view method,
                                  const Value& params) -> DesktopResult<Value> {
        auto answered = call(method, params);
        if (!answered) return std::unexpected(DesktopError(answered.error().message()));
        return std::move(*answered);
      };
      auto sent = send_folder(calls, *folder, name, progress);
      if (!sent) return std::unexpected(vok_cloud::CloudError(sent.error().message()));
      return std::move(*sent);
    };
    return std::optional(std::move(copy));
  };
}

}  // namespace vok_desktop::remote
