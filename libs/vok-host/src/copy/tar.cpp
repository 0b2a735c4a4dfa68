// TAR archives of the project copy over libarchive (tar.hpp).
#include "tar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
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

constexpr std::size_t kBlock = 512;

// A numeric header field written as octal text: up to its first NUL, blanks around it
// dropped, then nothing but octal digits. None for anything else (an empty field included).
std::optional<std::uint64_t> octal_field(std::string_view field) {
  field = field.substr(0, field.find('\0'));
  while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
  while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
  if (field.empty() || field.size() > 21) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// A size field: octal text, or GNU's base-256 form (its first byte's top bit set).
std::optional<std::uint64_t> size_field(std::string_view field) {
  const auto first = static_cast<unsigned char>(field.front());
  if ((first & 0x80) == 0) return octal_field(field);
  if (first == 0xff) return std::nullopt;  // negative
  std::uint64_t value = first & 0x7f;
  for (const char c : field.substr(1)) {
    if (value > (UINT64_MAX >> 8)) return std::nullopt;
    value = (value << 8) | static_cast<unsigned char>(c);
  }
  return value;
}

// Whether a 512-byte header's checksum holds: its bytes summed with the checksum field as
// blanks.
bool checksum_holds(std::string_view header) {
  const auto stored = octal_field(header.substr(148, 8));
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(header[i]);
  return sum == *stored;
}

// Headers that describe the entry after them (GNU long names and links, pax records, a
// volume label): libarchive folds them into that entry.
bool extension_header(char type) {
  return type == 'L' || type == 'K' || type == 'x' || type == 'g' || type == 'X' || type == 'V';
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
  state->fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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
  // Where the next entry's first header starts, as this reader's own walk of the headers
  // beside libarchive's finds it; the walk stops for good once it loses its way.
  std::uint64_t at = 0;
  bool walking = true;
  ~State() {
    if (a) lib->read_free(a);
    if (fd >= 0) ::close(fd);
  }

  // The mode field of the entry libarchive just read, whose data is `size` bytes long; none
  // when the walk cannot tell (libarchive's reading of the mode stands then).
  std::optional<std::string> mode_field(std::int64_t size) {
    while (walking) {
      std::string header(kBlock, '\0');
      if (::pread(fd, header.data(), kBlock, static_cast<off_t>(at)) !=
              static_cast<ssize_t>(kBlock) ||
          !checksum_holds(header)) {
        walking = false;
        break;
      }
      const char type = header[156];
      const auto stored = size_field(std::string_view(header).substr(124, 12));
      if (!stored || *stored > (UINT64_MAX - 2 * kBlock)) {
        walking = false;
        break;
      }
      if (extension_header(type)) {
        at += kBlock + (*stored + kBlock - 1) / kBlock * kBlock;
        continue;
      }
      // A sparse file's data is not its size long: the walk cannot follow it.
      if (type == 'S' || size < 0) {
        walking = false;
        break;
      }
      const auto data = static_cast<std::uint64_t>(size);
      at += kBlock + (data + kBlock - 1) / kBlock * kBlock;
      return header.substr(100, 8);
    }
    return std::nullopt;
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
  // libarchive reads a mode field that holds no number as 0; such a file gets 0644, not a mode
  // its owner cannot read.
  if (const auto field = state_->mode_field(l.entry_size(e)); field && !octal_field(*field))
    h.mode = 0644;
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
