// The log sinks (see logging.hpp). The file sink keeps the open descriptor and the bytes
// written to it; the log serialises calls to a sink, so the count needs no lock of its own.
#include "vok_interact/logging/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "vok_os/env.hpp"
#include "vok_os/log.hpp"

namespace vok_interact::logging {

namespace {

namespace log = vok_os::log;

std::atomic<bool> g_installed{false};

// Writes all of `text` to `fd`; false on an error.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Opens the file for appending, created 0600, and narrows an existing one to 0600. A link is
// not followed: one planted at the log's name would otherwise have the program append the
// person's project names and paths to whatever file it points at, and narrow that file's mode.
int open_log(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);  // best effort: a file we cannot narrow is still used
  return fd;
}

// Makes the folder and its missing ancestors 0700.
bool make_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return true;
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  if (!make_folders(folder.parent_path())) return false;
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
    return std::filesystem::is_directory(folder, ec);
  return false;
}

// Moves `file` to its rotated name when it is larger than the threshold; failures are
// ignored (the file then simply grows on).
void rotate_if_large(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<std::uint64_t>(st.st_size) <= kRotateBytes) return;
  (void)::rename(file.c_str(), rotated(file).c_str());
}

class FileSink final : public log::Sink {
 public:
  FileSink(std::filesystem::path file, int fd, std::uint64_t size)
      : file_(std::move(file)), fd_(fd), size_(size) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write(log::Level, std::string_view line) override {
    if (fd_ < 0) return;
    std::string text(line);
    text += '\n';
    if (!write_all(fd_, text)) return;
    size_ += text.size();
    if (size_ > kRotateBytes) reopen();
  }

 private:
  // While the program runs the file is rotated as at start: the full file moves aside and a
  // new one begins. When the new one cannot be opened the old descriptor is kept.
  void reopen() {
    rotate_if_large(file_);
    const int fd = open_log(file_);
    if (fd < 0) return;
    ::close(fd_);
    fd_ = fd;
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }

  std::filesystem::path file_;
  int fd_;
  std::uint64_t size_;
};

class StderrSink final : public log::Sink {
 public:
  explicit StderrSink(bool colour) : colour_(colour) {}
  void write(log::Level level, std::string_view line) override {
    std::string text;
    if (colour_) {
      text = colour_of(level);
      text += line;
      text += "\x1b[0m\n";
    } else {
      text = std::string(line) + '\n';
    }
    (void)write_all(STDERR_FILENO, text);  // nowhere to report a failed write of the log
  }

 private:
  static std::string_view colour_of(log::Level level) {
    switch (level) {
      case log::Level::trace:
        return "\x1b[37m";
      case log::Level::debug:
        return "\x1b[36m";
      case log::Level::info:
        return "\x1b[32m";
      case log::Level::warn:
        return "\x1b[33m";
      case log::Level::error:
        return "\x1b[31m";
      case log::Level::off:
        break;
    }
    return "";
  }
  bool colour_;
};

}  // namespace

std::filesystem::path file_in(const std::filesystem::path& folder) {
  return folder / "vok.log";
}

std::filesystem::path rotated(const std::filesystem::path& file) {
  std::filesystem::path out = file;
  out.replace_extension("log.1");
  return out;
}

bool init(const std::optional<std::filesystem::path>& file) {
  if (g_installed.load()) return false;
  log::Filter filter;
  if (auto directives = vok_os::env::get("VOK_LOG"))
    if (auto parsed = log::Filter::parse(*directives)) filter = std::move(*parsed);

  std::unique_ptr<log::Sink> sink;
  if (!file) {
    const auto no_color = vok_os::env::get("NO_COLOR");
    sink = std::make_unique<StderrSink>(!no_color || no_color->empty());
  } else {
    // A log file that cannot be had leaves the program without a sink: events are dropped,
    // never sent to standard error instead.
    const auto without_sink = [] {
      if (!g_installed.load()) log::set_sink(nullptr);
      return false;
    };
    if (file->has_parent_path() && !make_folders(file->parent_path())) return without_sink();
    rotate_if_large(*file);
    const int fd = open_log(*file);
    if (fd < 0) return without_sink();
    struct stat st {};
    const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    sink = std::make_unique<FileSink>(*file, fd, size);
  }
  if (g_installed.exchange(true)) return false;  // another thread won meanwhile
  log::set_filter(std::move(filter));
  log::set_sink(std::move(sink));
  return true;
}

}  // namespace vok_interact::logging
