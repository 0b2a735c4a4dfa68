// A project folder sent to another runtime in parts (upload.hpp).
#include "vok_desktop/remote/upload.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

DesktopError system_error(std::string_view prefix, const std::error_code& ec) {
  return DesktopError(prefix.empty() ? ec.message() : fmt::format("{}: {}", prefix, ec.message()));
}

// One open file of the folder, closed when it goes.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads until `buffer` holds `want` bytes or the file ends; the bytes read, or -1.
  long fill(char* buffer, std::size_t want) const {
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::read(fd_, buffer + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
  }

 private:
  int fd_;
};

}  // namespace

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
      if (is_folder) {
        stack.push_back(entry.path());
        continue;
      }
      const std::uint64_t size = entry.file_size(ec);
      if (ec) return std::unexpected(system_error({}, ec));
      out.files.emplace_back(text, size);
      total += size;
      if (out.files.size() > most_files || total > most_bytes) return std::optional<Folder>();
    }
  }
  std::ranges::sort(out.files);
  return std::optional<Folder>(std::move(out));
}

std::uint64_t Folder::bytes() const {
  std::uint64_t total = 0;
  for (const auto& [path, size] : files) total += size;
  return total;
}

DesktopResult<void> flush(const vok_client::Client& client, std::string_view upload, Value& parts,
                          const vok_client::CancelToken& cancel, CallTiming timing) {
  Value batch = std::exchange(parts, Value::array());
  std::string first;
  if (batch.is_array() && !batch.empty())
    if (const auto path = batch[0].find("path"); path != batch[0].end() && path->is_string())
      first = path->get<std::string>();
  Value params = Value::object();
  params["upload"] = std::string(upload);
  params["parts"] = std::move(batch);
  auto sent = call(client, "upload_project_parts", params, cancel, timing);
  if (!sent)
    return std::unexpected(DesktopError(fmt::format("{}: {}", first, sent.error().message())));
  return {};
}

DesktopResult<bool> send_files(const vok_client::Client& client, const Folder& folder,
                               std::string_view upload, const Progress& progress,
                               const vok_client::CancelToken& cancel, CallTiming timing) {
  {
    Value opening = Value::object();
    opening["upload"] = std::string(upload);
    opening["parts"] = Value::array();
    if (auto opened = call(client, "upload_project_parts", opening, cancel, timing); !opened)
      return std::unexpected(opened.error());
  }
  std::vector<char> buffer(kBatchBytes);
  Value parts = Value::array();
  std::uint64_t pending_bytes = 0;
  std::uint64_t pending_files = 0;
  std::uint64_t sent_files = 0;
  std::uint64_t sent_bytes = 0;
  const auto sent_batch = [&]() -> DesktopResult<bool> {
    if (auto sent = flush(client, upload, parts, cancel, timing); !sent)
      return std::unexpected(sent.error());
    sent_files += pending_files;
    sent_bytes += pending_bytes;
    pending_files = 0;
    pending_bytes = 0;
    return progress(sent_files, sent_bytes);
  };
  for (const auto& [path, size] : folder.files) {
    const fs::path full = folder.root / path;
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
      return std::unexpected(DesktopError(fmt::format("{}: {}", path, std::strerror(errno))));
    const OpenFile file(fd);
    std::uint64_t offset = 0;
    for (;;) {
      const std::size_t room = kBatchBytes - static_cast<std::size_t>(pending_bytes);
      const long got = file.fill(buffer.data(), room);
      if (got < 0)
        return std::unexpected(DesktopError(fmt::format("{}: {}", path, std::strerror(errno))));
      const auto length = static_cast<std::size_t>(got);
      const bool ended = length < room;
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

DesktopResult<Value> send_folder(const vok_client::Client& client, const Folder& folder,
                                 std::string_view name, const Progress& progress,
                                 const vok_client::CancelToken& cancel, CallTiming timing) {
  const std::string upload = upload_id();
  Value id = Value::object();
  id["upload"] = upload;
  DesktopError failed("the copy was stopped");
  if (auto sent = send_files(client, folder, upload, progress, cancel, timing); !sent) {
    failed = sent.error();
  } else if (*sent) {
    Value finish = id;
    finish["name"] = std::string(name);
    auto finished = call(client, "upload_project_finish", finish, cancel, timing);
    if (finished) return std::move(*finished);
    failed = finished.error();
  }
  // The cancel's own failure changes nothing the person can do.
  (void)call(client, "upload_project_cancel", id, cancel, timing);
  return std::unexpected(std::move(failed));
}

}  // namespace vok_desktop::remote
