// The store's byte sink for one record's compact JSON text: a growing buffer with a byte
// limit fixed by whoever makes it. A write that would take the buffer past the limit
// appends nothing and fails with "publication exceeds its size limit"; a record of exactly
// the limit fits. Record writers stream into it, so an oversized record stops at the first
// refused piece instead of being built whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vok_core/json/sink.hpp"

namespace vok_store {

inline constexpr std::string_view kPublicationTooLarge = "publication exceeds its size limit";

class BoundedWriter final : public vok_core::json::Sink {
 public:
  explicit BoundedWriter(std::size_t limit) : limit_(limit) {}

  vok_core::json::Status write(std::string_view bytes) override {
    if (bytes.size() > limit_ - held_.size())
      return std::unexpected(vok_core::json::Error::io(std::string(kPublicationTooLarge)));
    held_.append(bytes);
    return {};
  }

  const std::string& bytes() const { return held_; }
  std::string take() && { return std::move(held_); }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::string held_;
};

}  // namespace vok_store
