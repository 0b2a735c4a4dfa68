// Reading records in the two contexts stored records meet: from a parsed value (how the store
// hands them out) and from JSON text (where a repeated key is still seen).
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_orchestrate::testing {

namespace json = vok_core::json;

template <class T>
json::Result<T> from_json(std::string_view text) {
  const json::Value value = VOK_TRY(json::parse(text));
  return json::from_value<T>(value);
}

// The reader's message for `text` read from a parsed value, or "(read)".
template <class T>
std::string value_error(std::string_view text) {
  const auto read = from_json<T>(text);
  return read ? std::string("(read)") : read.error().message();
}

// The same for `text` read as text (repeated keys are seen).
template <class T>
std::string text_error(std::string_view text) {
  const auto read = json::from_text<T>(text);
  return read ? std::string("(read)") : read.error().message();
}

template <class T>
std::string compact(const T& v) {
  return VOK_MUST(json::to_text(v));
}

// The 64 hex digits a digest program (b3sum, sha256sum) prints for `bytes`: an oracle that
// shares no code with this system.
inline std::string digest_by(const std::string& program, const std::string& bytes) {
  vok_test::TempDir dir;
  const auto file = dir / "input";
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string command = program + " '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "(" + program + " did not start)";
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = ::pclose(pipe);
  if (!read || status != 0) return "(" + program + " failed)";
  return std::string(line, 64);
}

}  // namespace vok_orchestrate::testing
