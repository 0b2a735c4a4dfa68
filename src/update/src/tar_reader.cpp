// The page archive's entries over libarchive (tar_reader.hpp).
#include "tar_reader.hpp"

#include <utility>

#include <fmt/format.h>

#include "vok_core/text/utf8.hpp"
#include "vok_os/archive_library.hpp"

namespace vok_update::tar {

// Named, not anonymous: `Reader::State` holds a pointer to its `Library`, and the unity build
// compiles this file inside another.
namespace archive_lib {

using Library = vok_os::archive_library::Calls;

// Walks an in-memory tar stream through libarchive, whose functions are reached through a table
// that may be unavailable. open prepares the handle, then next and content alternate on it: each
// call moves the one stream forward, so content must be read before the following next. Failures
// carry the prefix below, with the library's own reason when it has one.
constexpr std::string_view kInvalid = "page archive is not a valid tar stream";

UpdateError invalid(std::string_view reason) {
  return UpdateError(fmt::format("{}: {}", kInvalid, reason));
}

UpdateError invalid(const Library& l, archive* a) {
  const char* reason = l.error_string(a);
  // The library's text may hold bytes that are not UTF-8, so it is converted before it joins the
  // message.
  return reason ? invalid(vok_core::text::lossy_utf8(reason)) : UpdateError(std::string(kInvalid));
}

}  // namespace archive_lib

struct Reader::State {
  const archive_lib::Library* lib = nullptr;
  archive* a = nullptr;
  archive_entry* entry = nullptr;
  ~State() {
    if (a) lib->read_free(a);
  }
};

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
// Defaulted here because unique_ptr needs the complete State to delete it.
Reader::~Reader() = default;

UpdateResult<Reader> Reader::open(std::string_view archive) {
  const archive_lib::Library* lib = vok_os::archive_library::calls();
  if (!lib) return std::unexpected(archive_lib::invalid(vok_os::archive_library::kUnavailable));
  auto state = std::make_unique<State>();
  // Set before the handle exists, since the destructor of State frees the handle through it.
  state->lib = lib;
  state->a = lib->read_new();
  if (!state->a) return std::unexpected(archive_lib::invalid("out of memory"));
  // The tar formats alone and no filter: a compressed stream is not a page archive.
  if (lib->read_support_format_tar(state->a) != ARCHIVE_OK ||
      lib->read_open_memory(state->a, archive.data(), archive.size()) != ARCHIVE_OK)
    return std::unexpected(archive_lib::invalid(*lib, state->a));
  return Reader(std::move(state));
}

UpdateResult<std::optional<Entry>> Reader::next() {
  const auto& l = *state_->lib;
  const int r = l.read_next_header(state_->a, &state_->entry);
  if (r == ARCHIVE_EOF) return std::optional<Entry>();
  // A warning (a name the locale cannot show, for one) still gives the entry.
  if (r < ARCHIVE_WARN) return std::unexpected(archive_lib::invalid(l, state_->a));
  archive_entry* e = state_->entry;
  Entry out;
  const char* name = l.entry_pathname(e);
  if (!name) name = l.entry_pathname_utf8(e);
  if (name) out.path = std::string(name);
  // libarchive can report a hard link with a regular file type, so the link target is tested too.
  out.regular = l.entry_filetype(e) == AE_IFREG && l.entry_hardlink(e) == nullptr;
  const la_int64_t size = l.entry_size_is_set(e) ? l.entry_size(e) : 0;
  // An unset or negative size becomes 0.
  out.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  return std::optional(std::move(out));
}

UpdateResult<std::string> Reader::content(std::uint64_t limit) {
  const auto& l = *state_->lib;
  std::string out;
  char buffer[65536];
  for (;;) {
    const la_ssize_t n = l.read_data(state_->a, buffer, sizeof buffer);
    if (n < 0) return std::unexpected(archive_lib::invalid(l, state_->a));
    if (n == 0) return out;
    // Written as a subtraction so that it cannot overflow; out never exceeds limit. With limit 10
    // and 8 bytes held, a read of 3 is refused because 3 > 2.
    if (static_cast<std::uint64_t>(n) > limit - out.size())
      return std::unexpected(UpdateError("page archive contains a duplicate or wrong-sized file"));
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace vok_update::tar
