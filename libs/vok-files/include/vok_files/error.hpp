// vok_files::Error: the one error of the files component. Every format, the edit appliers,
// file access and the files tool report their failures with it, and its display text is
// what the person and the model read (the files tool hands it on as the text of a failed
// call), so the texts are fixed:
//
//   Input    the message (a request that cannot be served: a bad edit, a refused change)
//   Format   the message (bytes that do not read as their format, a size limit, not text)
//   Changed  "{path} changed since it was read; read it again"
//   Path     the message (a path refused, missing, or naming a folder)
//   Io       the operating system's own text
//
// The debugging form is the variant's name and its payload: Input("there are no edits").
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <variant>

#include "vok_core/error_kinds.hpp"
#include "vok_core/result.hpp"
#include "vok_os/io_error.hpp"

namespace vok_files {

class Error : public vok_core::ErrorKinds<Error> {
 public:
  struct Input {
    std::string message;
    friend bool operator==(const Input&, const Input&) = default;
  };
  struct Format {
    std::string message;
    friend bool operator==(const Format&, const Format&) = default;
  };
  struct Changed {
    std::string path;  // relative to the project folder
    friend bool operator==(const Changed&, const Changed&) = default;
  };
  struct Path {
    std::string message;
    friend bool operator==(const Path&, const Path&) = default;
  };
  struct Io {
    vok_os::IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // Declared in this order; the index is the variant's number.
  using Kind = std::variant<Input, Format, Changed, Path, Io>;

  Error(Kind kind) : kind_(std::move(kind)) {}           // NOLINT: variants read as errors
  Error(Input v) : kind_(std::move(v)) {}                // NOLINT
  Error(Format v) : kind_(std::move(v)) {}               // NOLINT
  Error(Changed v) : kind_(std::move(v)) {}              // NOLINT
  Error(Path v) : kind_(std::move(v)) {}                 // NOLINT
  Error(vok_os::IoError e) : kind_(Io{std::move(e)}) {}  // NOLINT: I/O passes up as Io

  static Error input(std::string message) { return Error(Input{std::move(message)}); }
  static Error format(std::string message) { return Error(Format{std::move(message)}); }
  static Error changed(std::string path) { return Error(Changed{std::move(path)}); }
  static Error path(std::string message) { return Error(Path{std::move(message)}); }

  // The display text (table above).
  std::string message() const;
  // The debugging form: Input("there are no edits").
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  friend class vok_core::ErrorKinds<Error>;
  Kind kind_;
};

std::ostream& operator<<(std::ostream& out, const Error& error);

template <class T>
using Result = vok_core::Expected<T, Error>;
using Status = Result<void>;

}  // namespace vok_files
