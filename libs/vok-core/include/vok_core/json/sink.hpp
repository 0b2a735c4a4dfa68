// Byte sinks the compact writer streams into. A sink may refuse a write (a byte-limited
// writer does); the writer then stops and hands the sink's error up unchanged. Sinks see
// exactly the bytes of the compact text, in order, so a digest or a size check runs over
// the real bytes without building the text first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vok_core/json/error.hpp"

namespace vok_core::json {

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes all of `bytes` or, on refusal, none of them.
  virtual Status write(std::string_view bytes) = 0;
};

// Appends to a caller-owned string; never refuses.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  Status write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }

 private:
  std::string& out_;
};

// Counts bytes without keeping them.
class CountingSink final : public Sink {
 public:
  Status write(std::string_view bytes) override {
    count_ += bytes.size();
    return {};
  }
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
};

}  // namespace vok_core::json
