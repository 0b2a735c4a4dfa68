// StoreError: the one error of the record store. Every fallible store operation (opening,
// locks, blobs, queries, transactions) gives its result or a StoreError, whose display text
// is shown to people and, when a tool fails, to the model, so the texts are fixed:
//
//   ProjectNameConflict     "a project with that name already exists"
//   Memory                  "memory: {text}"
//   RecordTooLarge          "record exceeds its read limit"
//   ImmutableConflict       "immutable record conflicts with existing data"
//   RecordEpochExhausted    "record mutation clock is exhausted"
//   ProjectBusy             "project storage is busy; try again"
//   ProjectLocationChanged  "project location changed; reload and try again"
//   Io                      "io: {error}"
//   Sqlite                  "sqlite: {error}"
//   Json                    "json: {error}"
//   Core                    the core error's own text
//   Busy                    "another VOK runtime[ (pid N)] is using the store at {root};
//                            stop the other writer before opening it"
//
// Lower errors convert implicitly (an IoError to Io, a SqliteError to Sqlite, a JSON error
// to Json, a CoreError to Core), so store code passes them up unchanged with VOK_TRY.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vok_core/error.hpp"
#include "vok_core/error_kinds.hpp"
#include "vok_core/json/error.hpp"
#include "vok_core/result.hpp"
#include "vok_os/io_error.hpp"

namespace vok_store {

// A failure reported by SQLite: its extended result code and its message.
struct SqliteError {
  int code = 0;
  std::string message;

  // The primary result code (the low byte of the extended one), e.g. SQLITE_BUSY.
  int primary() const { return code & 0xff; }
  friend bool operator==(const SqliteError&, const SqliteError&) = default;
};

class StoreError : public vok_core::ErrorKinds<StoreError> {
 public:
  struct ProjectNameConflict {};
  struct Memory {
    std::string text;
  };
  struct RecordTooLarge {};
  struct ImmutableConflict {};
  struct RecordEpochExhausted {};
  struct ProjectBusy {};
  struct ProjectLocationChanged {};
  struct Io {
    vok_os::IoError error;
  };
  struct Sqlite {
    SqliteError error;
  };
  struct Json {
    vok_core::json::Error error;
  };
  struct Core {
    vok_core::CoreError error;
  };
  struct Busy {
    // The store's folder as its path's text: the error only shows it, and a path member
    // would make every includer of this header pull in <filesystem>.
    std::string root;
    std::optional<std::uint32_t> pid;
  };
  // Declared in this order; the index is the variant's number.
  using Kind = std::variant<ProjectNameConflict, Memory, RecordTooLarge, ImmutableConflict,
                            RecordEpochExhausted, ProjectBusy, ProjectLocationChanged, Io, Sqlite,
                            Json, Core, Busy>;

  StoreError(Kind kind) : kind_(std::move(kind)) {}           // NOLINT: variants read as errors
  StoreError(vok_os::IoError e) : kind_(Io{std::move(e)}) {}  // NOLINT
  StoreError(SqliteError e) : kind_(Sqlite{std::move(e)}) {}  // NOLINT
  StoreError(vok_core::json::Error e) : kind_(Json{std::move(e)}) {}  // NOLINT
  StoreError(vok_core::CoreError e) : kind_(Core{std::move(e)}) {}    // NOLINT

  // An Io error the store makes itself, with a fixed message.
  static StoreError io(vok_os::IoErrorKind kind, std::string message) {
    return StoreError(vok_os::IoError(kind, std::move(message)));
  }
  // A broken project-memory rule.
  static StoreError memory(std::string text) { return StoreError(Memory{std::move(text)}); }

  // The I/O error of an Io variant, or null.
  const vok_os::IoError* io_error() const {
    const Io* io = get<Io>();
    return io ? &io->error : nullptr;
  }

  // The display text (table above).
  std::string message() const;
  // The display text of the cause: the wrapped error of Io, Sqlite and Json, the JSON error
  // of a Core serialization error; none for every other variant.
  std::optional<std::string> source() const;
  // The diagnostic form: the variant's name with its wrapped value, e.g.
  // `Busy { root: "/s", pid: Some(42) }` or `Memory("project not found")`.
  std::string debug() const;

 private:
  friend class vok_core::ErrorKinds<StoreError>;
  Kind kind_;
};

template <class T>
using StoreResult = vok_core::Expected<T, StoreError>;

std::ostream& operator<<(std::ostream& out, const StoreError& error);

}  // namespace vok_store
