// The bounded canonical encoding of stored design records, their digests and the identifier
// test. `encode` writes a record's canonical JSON (model/canonical.hpp) into a private buffer,
// `Bounded`, that never grows past 67,108,864 bytes; the bytes it returns are what is stored,
// published as a design file and digested, so the same value always gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vok_core/json/sink.hpp"
#include "vok_design/error.hpp"
#include "vok_design/model/canonical.hpp"

namespace vok_design::encoding {

// The one limit of every stored design record, 64 MiB.
inline constexpr std::size_t kRecordLimit = 67'108'864;
inline constexpr std::string_view kRecordTooLarge = "Project record exceeds its limit";
inline constexpr std::string_view kCannotEncode = "Cannot encode project record: ";

// A growing byte buffer whose length never passes kRecordLimit: a write that would is
// refused whole, with "Project record exceeds its limit", and nothing of it is appended.
class Bounded final : public vok_core::json::Sink {
 public:
  vok_core::json::Status write(std::string_view bytes) override;
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// The canonical bytes of `record`, or "Cannot encode project record: " followed by the
// writer's failure; no partial bytes ever reach the caller.
template <class T>
Result<std::string> encode(const T& record) {
  Bounded buffer;
  auto written = model::write_canonical(buffer, record);
  if (!written) return fail(std::string(kCannotEncode) + written.error().message());
  return buffer.take();
}

// SHA-256 of `bytes` as 64 lowercase hexadecimal digits; a large record's digest is kept with
// its bytes (record_forms.hpp).
std::string hash(std::string_view bytes);

// 1 to 128 bytes, each an ASCII letter, digit, '-' or '_'.
bool valid_id(std::string_view text);

}  // namespace vok_design::encoding
