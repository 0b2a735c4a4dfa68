// The id types of the system. Each holds one text and is a type of its own, so an id of one
// kind is never taken for another. Made ids are random UUID v4 text (36 characters) or, for
// ArtifactId, the lower-case hex BLAKE3 of content (64 characters); ids read back from
// records, pages or clients are taken as they come, with no check of form.
// A header that only names an id includes ids_fwd.hpp instead.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "vok_core/ids_fwd.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_core::ids {

// A fresh random UUID v4 in hyphenated lower-case form.
std::string random_uuid();

namespace detail {
// The JSON form of every id: its text as a JSON string (defined in ids.cpp, so that this
// header does not pull in the codec).
json::Status write_id(json::Writer& w, const std::string& text);
json::Status read_id(const json::In& in, std::string& text);
}  // namespace detail

template <class Tag, std::size_t ShortLen>
class Id {
 public:
  Id() = default;
  explicit Id(std::string text) : text_(std::move(text)) {}
  explicit Id(std::string_view text) : text_(text) {}
  explicit Id(const char* text) : text_(text) {}

  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }

  // The first ShortLen bytes, or the whole text when shorter. A cut that would split a
  // multi-byte character moves back to the character's start.
  std::string_view short_form() const requires(ShortLen > 0) {
    return text::prefix_at_boundary(text_, ShortLen);
  }

  friend bool operator==(const Id&, const Id&) = default;
  friend auto operator<=>(const Id&, const Id&) = default;

  friend json::Status json_write(json::Writer& w, const Id& id) {
    return detail::write_id(w, id.text_);
  }
  friend json::Status json_read(const json::In& in, Id& out) {
    return detail::read_id(in, out.text_);
  }

 private:
  std::string text_;
};

template <class Tag, std::size_t ShortLen>
class RandomId : public Id<Tag, ShortLen> {
 public:
  using Id<Tag, ShortLen>::Id;
  // A new id holding a fresh random UUID.
  static RandomId create() { return RandomId(random_uuid()); }
};

class ArtifactId : public Id<ArtifactTag, 12> {
 public:
  using Id::Id;
  // The content address of `bytes`.
  static ArtifactId of_bytes(std::string_view bytes);
};

}  // namespace vok_core::ids

template <class Tag, std::size_t N>
struct fmt::formatter<vok_core::ids::Id<Tag, N>> : fmt::formatter<std::string_view> {
  auto format(const vok_core::ids::Id<Tag, N>& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.str(), ctx);
  }
};
template <class Tag, std::size_t N>
struct fmt::formatter<vok_core::ids::RandomId<Tag, N>> : fmt::formatter<vok_core::ids::Id<Tag, N>> {
};
template <>
struct fmt::formatter<vok_core::ids::ArtifactId>
    : fmt::formatter<vok_core::ids::Id<vok_core::ids::ArtifactTag, 12>> {};

template <class Tag, std::size_t N>
struct std::hash<vok_core::ids::RandomId<Tag, N>> {
  std::size_t operator()(const vok_core::ids::RandomId<Tag, N>& id) const noexcept {
    return std::hash<std::string>()(id.str());
  }
};
template <>
struct std::hash<vok_core::ids::ArtifactId> {
  std::size_t operator()(const vok_core::ids::ArtifactId& id) const noexcept {
    return std::hash<std::string>()(id.str());
  }
};
