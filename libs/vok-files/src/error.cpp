// The display and debugging texts of the files error.
#include "vok_files/error.hpp"

#include <ostream>

#include <fmt/format.h>

namespace vok_files {

namespace {

// The message between double quotes with quote and backslash escaped, as a debugger shows it.
std::string quoted_for_debug(const std::string& text) {
  // Only the quote and the backslash gain a backslash, so a"b becomes "a\"b"; other bytes,
  // newlines included, pass through unchanged.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string Error::message() const {
  struct Visit {
    std::string operator()(const Input& v) const { return v.message; }
    std::string operator()(const Format& v) const { return v.message; }
    // `Changed` carries a path rather than a finished message, so the sentence is built here:
    // "a.csv" gives "a.csv changed since it was read; read it again".
    std::string operator()(const Changed& v) const {
      return fmt::format("{} changed since it was read; read it again", v.path);
    }
    std::string operator()(const Path& v) const { return v.message; }
    std::string operator()(const Io& v) const { return v.error.message(); }
  };
  // The visitor must accept every alternative of `kind_`, so a new kind of error needs an overload
  // here and in `debug` before this compiles.
  return std::visit(Visit{}, kind_);
}

std::string Error::debug() const {
  struct Visit {
    std::string operator()(const Input& v) const {
      return "Input(" + quoted_for_debug(v.message) + ")";
    }
    std::string operator()(const Format& v) const {
      return "Format(" + quoted_for_debug(v.message) + ")";
    }
    std::string operator()(const Changed& v) const {
      // Shows the bare stored path, not the sentence `message` builds from it.
      return "Changed(" + quoted_for_debug(v.path) + ")";
    }
    std::string operator()(const Path& v) const {
      return "Path(" + quoted_for_debug(v.message) + ")";
    }
    std::string operator()(const Io& v) const {
      return "Io(" + quoted_for_debug(v.error.message()) + ")";
    }
  };
  return std::visit(Visit{}, kind_);
}

// Streams the text of `message`, without the kind name and quotes that `debug` adds.
std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << error.message();
}

}  // namespace vok_files
