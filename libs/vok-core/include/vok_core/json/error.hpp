// The one error of the JSON layer: a reading or writing failure with its exact text.
// The text is the contract ("missing field `id`", "trailing characters", a sink's refusal)
// and is shown unchanged by every error that wraps it.
#pragma once

#include <string>
#include <string_view>

#include "vok_core/result.hpp"

namespace vok_core::json {

class Error {
 public:
  enum class Category : unsigned char {
    io,      // a sink refused bytes
    syntax,  // malformed JSON text
    data,    // well-formed JSON of the wrong shape for the record
    format,  // a value that cannot be written (for example a time outside its range)
  };

  Error(Category category, std::string message)
      : category_(category), message_(std::move(message)) {}

  static Error io(std::string message) { return {Category::io, std::move(message)}; }
  static Error syntax(std::string message) { return {Category::syntax, std::move(message)}; }
  static Error data(std::string message) { return {Category::data, std::move(message)}; }

  Category category() const { return category_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Category category_;
  std::string message_;
};

template <class T>
using Result = vok_core::Expected<T, Error>;
using Status = vok_core::Expected<void, Error>;

}  // namespace vok_core::json
