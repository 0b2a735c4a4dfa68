// Written JSON text inside a value; see written.hpp. The text is held as the library's byte
// string under a subtype of its own, which nothing the system parses ever makes.
#include "vok_core/json/written.hpp"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vok_core::json {

namespace {
// "JSON" in ASCII: the mark of a byte string that holds written text.
constexpr std::uint64_t kWrittenTextSubtype = 0x4a534f4e;
}  // namespace

Value written(std::string_view text) {
  // Copied in one block: a written text is often a whole document of several megabytes.
  std::vector<std::uint8_t> bytes(text.size());
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size());
  return Value::binary(std::move(bytes), kWrittenTextSubtype);
}

Value written(std::vector<std::uint8_t>&& bytes) {
  return Value::binary(std::move(bytes), kWrittenTextSubtype);
}

std::optional<std::string_view> written_text(const Value& v) {
  if (!v.is_binary()) return std::nullopt;
  const Value::binary_t& bytes = v.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kWrittenTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace vok_core::json
