// TAR archives of the project copy over libarchive (tar.hpp).
#include "tar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "vok_core/text/utf8.hpp"
#include "vok_os/archive_library.hpp"

namespace vok_host::copy::tar {

// Named in this namespace because the writer's and the reader's states hold it.
using TarLibrary = vok_os::archive_library::Calls;

namespace {

const TarLibrary* tar_library() {
  return vok_os::archive_library::calls();
}

constexpr std::string_view kNoTarLibrary = vok_os::archive_library::kUnavailable;

std::string tar_reason(const TarLibrary& l, archive* a) {
  const char* text = l.error_string(a);
  return text ? vok_core::text::lossy_utf8(text) : std::string("the archive could not be read");
}

std::string tar_os_error(std::string_view what, const std::filesystem::path& file) {
  return fmt::format("{} {}: {}", what, file.string(), std::strerror(errno));
}

}  // namespace

struct Writer::State {
  const TarLibrary* lib = nullptr;
  archive* a = nullptr;
  archive_entry* entry = nullptr;
  int fd = -1;
  ~State() {
    if (entry) lib->entry_free(entry);
    if (a) lib->write_free(a);
    if (fd >= 0) ::close(fd);
  }
  Status header(std::string_view name, unsigned type, std::uint32_t perm, std::int64_t size,
                std::int64_t mtime, const std::string* target) {
    archive_entry* e = lib->entry_new();
    if (!e) return fail("out of memory");
    const std::string n(name);
    lib->entry_set_pathname(e, n.c_str());
    lib->entry_set_filetype(e, type);
    lib->entry_set_perm(e, perm);
    lib->entry_set_size(e, size);
    lib->entry_set_mtime(e, mtime, 0);
    if (target) lib->entry_set_symlink(e, target->c_str());
    const int r = lib->write_header(a, e);
    lib->entry_free(e);
    if (r < ARCHIVE_OK) return fail(tar_reason(*lib, a));
    return {};
  }
};

Result<Writer> Writer::create(const std::filesystem::path& file) {
  const TarLibrary* lib = tar_library();
  if (!lib) return fail(std::string(kNoTarLibrary));
  auto state = std::make_unique<State>();
  state->lib = lib;
  state->fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (state->fd < 0) return fail(tar_os_error("cannot write", file));
  state->a = lib->write_new();
  if (!state->a) return fail("out of memory");
  // 8 KiB blocks, the last one not padded: the archive ends with its two zero blocks.
  if (lib->write_set_format_gnutar(state->a) != ARCHIVE_OK ||
      lib->write_set_bytes_per_block(state->a, 8192) != ARCHIVE_OK ||
      lib->write_set_bytes_in_last_block(state->a, 1) != ARCHIVE_OK ||
      lib->write_open_fd(state->a, state->fd) != ARCHIVE_OK)
    return fail(tar_reason(*lib, state->a));
  return Writer(std::move(state));
}

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Status Writer::file(std::string_view name, std::uint64_t size, std::uint32_t mode,
                    std::int64_t mtime) {
  return state_->header(name, AE_IFREG, mode & 0777, static_cast<std::int64_t>(size), mtime,
                        nullptr);
}

Status Writer::data(std::string_view bytes) {
  while (!bytes.empty()) {
    const la_ssize_t n = state_->lib->write_data(state_->a, bytes.data(), bytes.size());
    if (n <= 0) return fail(tar_reason(*state_->lib, state_->a));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status Writer::link(std::string_view name, std::string_view target) {
  const std::string t(target);
  return state_->header(name, AE_IFLNK, 0777, 0, 0, &t);
}

Status Writer::folder(std::string_view name) {
  return state_->header(name, AE_IFDIR, 0755, 0, 0, nullptr);
}

Status Writer::finish() {
  if (state_->lib->write_close(state_->a) != ARCHIVE_OK)
    return fail(tar_reason(*state_->lib, state_->a));
  const int fd = std::exchange(state_->fd, -1);
  if (::close(fd) != 0)
    return fail(fmt::format("cannot finish the copy: {}", std::strerror(errno)));
  return {};
}

struct Reader::State {
  const TarLibrary* lib = nullptr;
  archive* a = nullptr;
  int fd = -1;
  ~State() {
    if (a) lib->read_free(a);
    if (fd >= 0) ::close(fd);
  }
};

Result<Reader> Reader::open(const std::filesystem::path& file) {
  const TarLibrary* lib = tar_library();
  if (!lib) return fail(std::string(kNoTarLibrary));
  auto state = std::make_unique<State>();
  state->lib = lib;
  state->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (state->fd < 0) return fail(tar_os_error("cannot read", file));
  state->a = lib->read_new();
  if (!state->a) return fail("out of memory");
  // TAR alone: no filter, so nothing from another computer is decompressed.
  if (lib->read_support_format_tar(state->a) != ARCHIVE_OK ||
      lib->read_support_format_empty(state->a) != ARCHIVE_OK ||
      lib->read_open_fd(state->a, state->fd, 64 * 1024) != ARCHIVE_OK)
    return fail(tar_reason(*lib, state->a));
  return Reader(std::move(state));
}

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<std::optional<Header>> Reader::next() {
  const TarLibrary& l = *state_->lib;
  archive_entry* e = nullptr;
  const int r = l.read_next_header(state_->a, &e);
  if (r == ARCHIVE_EOF) return std::optional<Header>();
  if (r < ARCHIVE_WARN || !e) return fail(tar_reason(l, state_->a));
  Header h;
  if (const char* name = l.entry_pathname(e)) h.name = std::string(name);
  h.mode = static_cast<std::uint32_t>(l.entry_perm(e)) & 0777;
  if (l.entry_hardlink(e) != nullptr) {
    h.kind = Kind::hard_link;
  } else {
    switch (l.entry_filetype(e)) {
      case AE_IFREG:
        h.kind = Kind::file;
        break;
      case AE_IFLNK:
        h.kind = Kind::link;
        if (const char* target = l.entry_symlink(e)) h.target = std::string(target);
        break;
      case AE_IFDIR:
        h.kind = Kind::folder;
        break;
      case AE_IFCHR:
      case AE_IFBLK:
        h.kind = Kind::device;
        break;
      case AE_IFIFO:
        h.kind = Kind::pipe;
        break;
      default:
        h.kind = Kind::other;
    }
  }
  return std::optional<Header>(std::move(h));
}

Result<std::string> Reader::data(std::size_t size) {
  std::string out(size, '\0');
  const la_ssize_t n = state_->lib->read_data(state_->a, out.data(), out.size());
  if (n < 0) return fail(tar_reason(*state_->lib, state_->a));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace vok_host::copy::tar
