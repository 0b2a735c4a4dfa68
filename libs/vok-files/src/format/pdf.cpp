// PDF text through the helper program in a child process: the bytes go in through an
// anonymous memory file, the pages come back framed on standard output, and everything that
// can go wrong in the child (a hang, a limit, a crash) becomes a message.
//
// The child's standard output is read as it arrives (so a large text never blocks the child
// on a full pipe), bounded in size, and the whole read is bounded in time; past the time the
// child's process group is killed. The frames are "pages {n}\n" and then, per page,
// "{length}\n" and that many bytes of UTF-8 text.
#include "vok_files/format/pdf.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_exec/sandbox.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/tree.hpp"

namespace vok_files::format::pdf {

namespace {

namespace fs = std::filesystem;

std::mutex g_helper_mutex;
std::optional<fs::path> g_helper;

Error failure(std::string message) {
  return Error::format(std::move(message));
}

// The helper's exit codes (tools/pdf_text.cpp).
constexpr int kDamaged = 3, kLocked = 4, kTooManyPages = 5, kOutOfMemory = 6;

struct Output {
  std::string out, err;
  bool timed_out = false, too_large = false;
};

// Drains both pipes until they end, the deadline passes or the output grows too large.
Output drain(vok_os::fs::File out, vok_os::fs::File err, vok_os::sync::Deadline deadline) {
  Output o;
  std::array<pollfd, 2> fds = {pollfd{out.fd(), POLLIN, 0}, pollfd{err.fd(), POLLIN, 0}};
  std::array<char, 65536> buffer{};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - vok_os::sync::Clock::now());
    if (left.count() <= 0) {
      o.timed_out = true;
      return o;
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      std::string& into = i == 0 ? o.out : o.err;
      if (i == 1 && into.size() > 4096) continue;  // the end of a long complaint is dropped
      into.append(buffer.data(), static_cast<std::size_t>(n));
      if (i == 0 && into.size() > kMostText + 64) {
        o.too_large = true;
        return o;
      }
    }
  }
  return o;
}

// The pages of the helper's frames, or none when they do not read.
std::optional<std::vector<std::string>> frames(std::string_view out) {
  const auto number = [&](std::string_view& s) -> std::optional<std::uint64_t> {
    const std::size_t nl = s.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + nl, n);
    if (ec != std::errc() || end != s.data() + nl) return std::nullopt;
    s.remove_prefix(nl + 1);
    return n;
  };
  if (!out.starts_with("pages ")) return std::nullopt;
  out.remove_prefix(6);
  const auto count = number(out);
  if (!count || *count > kMostPages) return std::nullopt;
  std::vector<std::string> pages;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto length = number(out);
    if (!length || *length > out.size()) return std::nullopt;
    pages.push_back(vok_core::text::lossy_utf8(out.substr(0, *length)));
    out.remove_prefix(*length);
  }
  if (!out.empty()) return std::nullopt;
  return pages;
}

// The command that starts the helper: inside the sandbox of code runs where this computer
// has one, else as a plain child (which still limits itself and is still killed in time).
const std::optional<vok_exec::Sandbox>& sandbox() {
  static const std::optional<vok_exec::Sandbox> found = vok_exec::Sandbox::native();
  return found;
}

bool sandboxed() {
  return sandbox() && sandbox()->kind == vok_exec::Sandbox::Kind::bubblewrap;
}

vok_os::process::Command helper_command(const fs::path& helper, std::chrono::milliseconds time) {
  const auto cpu = std::chrono::duration_cast<std::chrono::seconds>(time).count() + 1;
  const std::vector<std::string> limits = {std::to_string(kMostPages), std::to_string(cpu)};
  if (sandboxed()) {
    vok_os::process::Command command = vok_os::process::std_command(sandbox()->program);
    command.args(vok_exec::sandbox::bwrap::base_args());
    command.args({"--ro-bind", helper.string(), helper.string(), "--remount-ro", "/", "--",
                  helper.string()});
    command.args(limits);
    return command;
  }
  vok_os::process::Command command = vok_os::process::std_command(helper);
  command.args(limits);
  return command;
}

}  // namespace

void use_helper(std::filesystem::path program) {
  const std::lock_guard lock(g_helper_mutex);
  g_helper = std::move(program);
}

Reader default_reader() {
  {
    const std::lock_guard lock(g_helper_mutex);
    if (g_helper) return Reader{*g_helper};
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return Reader{self.parent_path() / kHelper};
}

Result<std::vector<std::string>> extract_pages(std::string_view bytes, const Reader& reader) {
  const std::string too_long = fmt::format("reading the PDF took longer than {:g} seconds",
                                           static_cast<double>(reader.time.count()) / 1000);
  std::error_code ec;
  const fs::path helper = fs::canonical(reader.helper, ec);
  if (ec) return std::unexpected(failure("VOK's PDF reader (vok-pdf-text) is missing"));
  const int memfd = ::memfd_create("vok-pdf", MFD_CLOEXEC);
  if (memfd < 0) return std::unexpected(Error(vok_os::IoError::last_os_error()));
  const vok_os::fs::File input(memfd);
  VOK_TRY(input.write_all(bytes));
  if (::lseek(memfd, 0, SEEK_SET) != 0)
    return std::unexpected(Error(vok_os::IoError::last_os_error()));

  vok_os::process::Command command = helper_command(helper, reader.time);
  command.env_clear()
      .env("LANG", "C.UTF-8")
      .streams({.input = vok_os::process::Stdio::null,
                .output = vok_os::process::Stdio::piped,
                .error = vok_os::process::Stdio::piped})
      .pass_fd(3, memfd)
      .kill_on_drop(true);
  auto child = command.spawn();
  if (!child)
    return std::unexpected(
        failure(fmt::format("the PDF reader did not start ({})", child.error().to_string())));
  vok_os::process::Tree tree(*child);
  const auto deadline = vok_os::sync::Clock::now() + reader.time;
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  const Output output = drain(std::move(*out), std::move(*err), deadline);
  if (output.timed_out || output.too_large) {
    tree.terminate();
    (void)child->kill();  // the group is gone already; this is only for the record
    (void)child->wait(vok_os::sync::CancelToken::never());
    if (output.too_large) return std::unexpected(failure("the PDF's text is larger than 64 MB"));
    return std::unexpected(failure(too_long));
  }
  auto status = child->wait_until(vok_os::sync::CancelToken::never(), deadline);
  if (!status) {
    tree.terminate();
    (void)child->wait(vok_os::sync::CancelToken::never());  // reaped after the kill
    return std::unexpected(failure(too_long));
  }
  std::optional<int> code = status->code();
  std::optional<int> signal = status->signal();
  // bubblewrap ends with 128 + the signal that ended the program it ran.
  if (sandboxed() && code && *code > 128) {
    signal = *code - 128;
    code.reset();
  }
  if (signal == SIGXCPU || signal == SIGKILL) return std::unexpected(failure(too_long));
  if (code == kDamaged)
    return std::unexpected(failure("the PDF is damaged or not a PDF VOK can read"));
  if (code == kLocked) return std::unexpected(failure("the PDF is protected by a password"));
  if (code == kOutOfMemory)
    return std::unexpected(failure("reading the PDF needs more memory than VOK allows"));
  if (code == kTooManyPages) {
    std::string_view rest = output.out;
    std::string count = "more than 2,000";
    if (rest.starts_with("pages ")) count = std::string(rest.substr(6, rest.find('\n') - 6));
    return std::unexpected(
        failure(fmt::format("the PDF has {} pages; VOK reads PDFs of up to 2,000 pages", count)));
  }
  if (signal)
    return std::unexpected(
        failure(fmt::format("the PDF reader stopped (killed by signal {})", *signal)));
  if (code != 0) {
    const std::string why(vok_core::text::trim_white_space(
        vok_core::text::lossy_utf8(output.err.substr(0, output.err.find('\n')))));
    return std::unexpected(failure(
        fmt::format("the PDF reader stopped ({})", why.empty() ? status->to_string() : why)));
  }
  auto pages = frames(output.out);
  if (!pages) return std::unexpected(failure("the PDF reader stopped (its answer did not read)"));
  return std::move(*pages);
}

model::Document document_of(const std::vector<std::string>& pages) {
  model::Document d = model::Document::standard();
  bool any = false;
  for (std::size_t n = 0; n < pages.size(); ++n) {
    d.blocks.push_back(
        model::Block::create(model::BlockKind::heading(6), fmt::format("Page {}", n + 1)));
    const std::string_view text = pages[n];
    any = any || !vok_core::text::trim_white_space(text).empty();
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t stop = std::min(text.find("\n\n", at), text.size());
      const auto piece = vok_core::text::trim_white_space(text.substr(at, stop - at));
      if (!piece.empty())
        d.blocks.push_back(model::Block::create(model::BlockKind::paragraph(), std::string(piece)));
      at = stop + 2;
    }
  }
  if (!any)
    d.blocks.push_back(model::Block::create(model::BlockKind::other("note"),
                                            "this PDF has no text layer (a scan or images only)"));
  return d;
}

std::span<const std::string_view> Pdf::extensions() const {
  static constexpr std::array<std::string_view, 1> kExtensions = {"pdf"};
  return kExtensions;
}

Result<model::Content> Pdf::read(std::string_view bytes) const {
  if (bytes.size() < 4 || !bytes.starts_with("%PDF")) return std::unexpected(failure("not a PDF"));
  const auto pages = VOK_TRY(extract_pages(bytes));
  return model::Content(document_of(pages));
}

Result<std::string> Pdf::edit(std::string_view, const std::vector<model::Edit>&) const {
  return std::unexpected(Error::input(
      "VOK reads PDFs but does not change them; write a new file (a .docx or .md) instead"));
}

Result<std::string> Pdf::create(const model::Content&) const {
  return std::unexpected(Error::input(
      "VOK reads PDFs but does not change them; write a new file (a .docx or .md) instead"));
}

}  // namespace vok_files::format::pdf
