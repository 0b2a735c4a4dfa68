// Follows one string member at the top level of a JSON object whose text is still
// arriving, and gives the member's characters (escapes decoded) as they complete. Used to
// show the "text" of a forced JSON reply while it streams. Never fails: text that is not
// JSON is skipped, malformed escapes become U+FFFD or are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vok_model::stream {

class JsonTextField {
 public:
  explicit JsonTextField(std::string field) : field_(std::move(field)) {}

  // Takes the next fragment and returns the followed member's characters it completes.
  std::string push(std::string_view fragment);

 private:
  enum class Mode : std::uint8_t { Key, Target, Other };
  void emit(char32_t c, std::string& out);
  void on_escape_char(char32_t c, std::string& out);

  std::string field_;
  std::string key_;
  std::string last_key_;
  std::optional<std::string> escape_;
  std::optional<std::uint16_t> high_surrogate_;
  std::uint32_t depth_ = 0;
  bool in_string_ = false;
  bool after_colon_ = false;
  Mode mode_ = Mode::Other;
};

}  // namespace vok_model::stream
