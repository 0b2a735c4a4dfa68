// The page archive's entries, read with libarchive (opened on first use, as the other readers
// of archives in the program do, so that it is not loaded at every start): an uncompressed tar
// stream in memory (ustar, GNU long names, pax), entry by entry, with each entry's type, path
// and size reported before its content is read. Internal to the component.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_update/minisign.hpp"

namespace vok_update::tar {

struct Entry {
  std::optional<std::string> path;  // the stored name's bytes; none when it cannot be read
  bool regular = false;             // a regular file (a hard link or anything else is not)
  std::uint64_t size = 0;
};

class Reader {
 public:
  // Opens `archive` (it must outlive the reader); "page archive is not a valid tar stream"
  // when libarchive cannot be loaded or the stream is not a tar archive.
  static UpdateResult<Reader> open(std::string_view archive);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The next entry, or none after the last.
  UpdateResult<std::optional<Entry>> next();
  // The content of the entry `next` gave, at most `limit` bytes.
  UpdateResult<std::string> content(std::uint64_t limit);

  struct State;

 private:
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vok_update::tar
