// vok_proc::ProcError: the one error of the project-process component at its public edge. Its
// display text is what the model reads, so the texts are fixed:
//
//   Missing    the start's program is not installed (what to do about it follows)
//   Busy       "{count} processes run already; stop one first (process.list)", the count being
//              the limit of running processes (8)
//   Text       the message (a folder outside the project, a project folder that cannot be read)
//   Spawn      "could not start: " and the system's text
//   NoCommand  "`command` is the command line to run"
//   Listing    why the listening ports could not be read (lsof missing, failed or too slow)
//   Catalog    why an injected install catalog does not read
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "vok_core/error_kinds.hpp"
#include "vok_core/result.hpp"
#include "vok_os/io_error.hpp"

namespace vok_proc {

class ProcError : public vok_core::ErrorKinds<ProcError> {
 public:
  struct Missing {
    std::string program;
    std::optional<std::string> need;
    std::optional<std::string> failed;
  };
  struct Busy {
    std::size_t count = 0;
  };
  struct Text {
    std::string text;
  };
  struct Spawn {
    vok_os::IoError error;
  };
  struct NoCommand {};
  struct Listing {
    std::string text;
  };
  struct Catalog {
    std::string text;
  };
  using Kind = std::variant<Missing, Busy, Text, Spawn, NoCommand, Listing, Catalog>;

  ProcError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: kinds read as errors
  ProcError(Missing v) : kind_(std::move(v)) {}     // NOLINT
  ProcError(Busy v) : kind_(v) {}                   // NOLINT
  ProcError(Text v) : kind_(std::move(v)) {}        // NOLINT
  ProcError(Spawn v) : kind_(std::move(v)) {}       // NOLINT
  ProcError(NoCommand v) : kind_(v) {}              // NOLINT
  ProcError(Listing v) : kind_(std::move(v)) {}     // NOLINT
  ProcError(Catalog v) : kind_(std::move(v)) {}     // NOLINT

  // The display text (table above).
  std::string message() const;

 private:
  friend class vok_core::ErrorKinds<ProcError>;
  Kind kind_;
};

std::ostream& operator<<(std::ostream& out, const ProcError& error);

template <class T>
using Result = vok_core::Expected<T, ProcError>;

}  // namespace vok_proc
