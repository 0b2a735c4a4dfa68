// The pretty text form of state files people may open: the compact writer's exact bytes
// (same escaping, same numbers) laid out with two-space indentation, one member or element
// per line, ": " after each key, and empty arrays and objects kept as [] and {}:
//
//   {
//     "plugins": [
//       {
//         "name": "docs",
//         "args": []
//       }
//     ]
//   }
//
// PrettySink sits between the compact writer and any other sink and re-lays the bytes as
// they stream through, so the pretty form is a function of the compact one and costs one
// pass over it. It relies on the compact writer's promise of no blanks outside strings.
#pragma once

#include <string>
#include <string_view>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/sink.hpp"

namespace vok_core::json {

class PrettySink final : public Sink {
 public:
  explicit PrettySink(Sink& out) : out_(out) {}
  // Passes the re-laid bytes on; a refusal of the inner sink is handed up (bytes of this
  // call before the refused part may already have gone through).
  Status write(std::string_view bytes) override;

 private:
  void newline();
  Sink& out_;
  std::string buffer_;
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool opened_ = false;  // a bracket was just written: its line break waits for the next byte
};

// The pretty text of v (no line feed at the end).
template <class T>
Result<std::string> to_pretty_text(const T& v) {
  std::string out;
  StringSink sink(out);
  PrettySink pretty(sink);
  if (auto s = write_to(pretty, v); !s) return std::unexpected(std::move(s).error());
  return out;
}

}  // namespace vok_core::json
