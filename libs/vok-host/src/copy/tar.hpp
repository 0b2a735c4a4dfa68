// The TAR archives of the project copy over libarchive, internal to the component: a writer of
// GNU-format entries into a file (through an 8 KiB buffer, the archive ending with its two zero
// blocks and no padding beyond them) and a reader of a file's entries one at a time, with no
// decompression and no format but TAR. libarchive is opened on first use (vok_os::
// archive_library): the program does not load it, and the libraries under it, at every start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_host/error.hpp"

namespace vok_host::copy::tar {

enum class Kind : std::uint8_t { file, link, folder, hard_link, device, pipe, other };

// One entry's header as read.
struct Header {
  std::optional<std::string> name;  // raw bytes; none when the archive gave no name
  Kind kind = Kind::other;
  std::uint32_t mode = 0644;  // permission bits and 0777; 0644 when the field holds no number
  std::optional<std::string> target;  // a link's target, raw bytes
};

class Writer {
 public:
  // Creates or truncates `file`.
  static Result<Writer> create(const std::filesystem::path& file);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // A regular file whose data follows through `data` (exactly `size` bytes in all).
  Status file(std::string_view name, std::uint64_t size, std::uint32_t mode, std::int64_t mtime);
  Status data(std::string_view bytes);
  Status link(std::string_view name, std::string_view target);
  Status folder(std::string_view name);
  // The end blocks, then the buffer flushed and the file closed.
  Status finish();

  struct State;

 private:
  explicit Writer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Reader {
 public:
  static Result<Reader> open(const std::filesystem::path& file);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The next entry's header; none at the end of the archive.
  Result<std::optional<Header>> next();
  // Up to `size` bytes of the current entry's data; empty at its end.
  Result<std::string> data(std::size_t size);

  struct State;

 private:
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vok_host::copy::tar
