// The shape of a streamed event: one event text read by the strict reader and kept, so that
// the events after it that differ from it only inside string values are read without being
// parsed again. A streamed answer is mostly one event repeated with another piece of text
// ({"choices":[{"delta":{"content":"..."}}]} hundreds of thousands of times): such an event
// is compared with the kept text byte for byte outside its string values, and only its
// string values are read, with the strict reader's rules (UTF-8, no control characters,
// the same escapes, the same surrogate rules). Text outside string values is the same
// bytes, so the strict reader would read the same structure, keys and numbers: the event
// is read as the kept document with its string values replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream/doc_access.hpp"
#include "vok_core/json/doc.hpp"

namespace vok_model::stream {

class EventShape {
 public:
  // Reads `text` with the strict reader and keeps it as the shape; on failure the reader's
  // error, and no shape is kept.
  vok_core::json::Status take(std::string_view text);
  // Whether `text` is the shape's text but for the contents of its string values, all of
  // them strings the strict reader accepts; then the values read are those of `text`
  // (valid until the next match() or take()).
  bool match(std::string_view text) { return match_start(text) == text.size(); }
  // The same for the start of `text`: the length of the shape's event that `text` begins
  // with, npos where it begins with none. A string value's scan stops at the first control
  // character, so the event never runs past the end of its line.
  std::size_t match_start(std::string_view text);

  jsonx::Node root() const { return jsonx::Node(doc_, vok_core::json::Doc::root); }
  // Changes with every take(): what a fold works out from a shape's structure once (where
  // its members are) holds for every event matched until the generation changes.
  std::uint64_t generation() const { return generation_; }
  // The member `key` (`size` bytes of static text) of node `parent`, as jsonx::Node::at
  // finds it. A fold looks up the same members, by their literal names and in the same
  // order, in every event of a shape: the look-ups of an event are kept as a script, and
  // the next event's look-ups that follow it (same name by address, same parent) are
  // answered from it without a search.
  jsonx::Node member(const jsonx::Node& parent, const char* key, std::size_t size) const {
    if (next_ < script_.size()) {
      const Lookup& l = script_[next_];
      if (l.key == key && l.size == size && l.parent == parent.index()) {
        ++next_;
        return l.present ? jsonx::Node(doc_, l.found) : jsonx::Node();
      }
    }
    return look_up(parent, key, size);
  }
  // The string value of node `index` as last read.
  std::string_view string_at(std::uint32_t index) const { return values_[slot_of_[index]]; }
  // The value of node `index` with the string values as last read.
  vok_core::json::Value value_at(std::uint32_t index) const;

 private:
  // A look-up not in the script: searched, and written into the script.
  jsonx::Node look_up(const jsonx::Node& parent, const char* key, std::size_t size) const;

  bool kept_ = false;
  std::uint64_t generation_ = 0;
  std::string text_;                                        // the shape's text; keys point into it
  vok_core::json::Doc doc_;                                 // its strict reading
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // contents of string values in text_
  std::vector<std::uint32_t> slot_of_;                      // node index -> index in spans_
  std::vector<std::string_view> values_;                    // string values as last read
  std::vector<std::string> decoded_;                        // values with escapes, decoded

  struct Lookup {
    const char* key = nullptr;
    std::size_t size = 0;
    std::uint32_t parent = 0;
    std::uint32_t found = 0;
    bool present = false;
  };
  static constexpr std::size_t kMaxScript = 64;
  mutable std::vector<Lookup> script_;  // the look-ups of the events read, in order
  mutable std::size_t next_ = 0;        // the event's next look-up in script_
};

// A node of an event read through its shape, with the interface of jsonx::Node.
class ShapeNode {
 public:
  ShapeNode() = default;
  ShapeNode(const EventShape* shape, jsonx::Node node) : shape_(shape), node_(node) {}

  explicit operator bool() const { return static_cast<bool>(node_); }
  bool is(vok_core::json::Kind k) const { return node_.is(k); }
  // `key` is a member name written in the fold's code (see EventShape::member).
  template <std::size_t N>
  ShapeNode at(const char (&key)[N]) const {
    if (!node_) return {};
    return {shape_, shape_->member(node_, key, N - 1)};
  }
  template <class... K>
  ShapeNode path(const K&... keys) const {
    ShapeNode p = *this;
    ((p = p.at(keys)), ...);
    return p;
  }
  ShapeNode first() const { return {shape_, node_.first()}; }
  std::optional<std::string_view> str() const {
    if (!node_.is(vok_core::json::Kind::string)) return std::nullopt;
    return shape_->string_at(node_.index());
  }
  std::optional<bool> boolean() const { return node_.boolean(); }
  std::optional<std::uint64_t> count() const { return node_.count(); }
  template <class F>
  void each(F&& f) const {
    node_.each([&](const jsonx::Node& n) { return f(ShapeNode(shape_, n)); });
  }
  vok_core::json::Value value() const {
    return node_ ? shape_->value_at(node_.index()) : vok_core::json::Value();
  }

 private:
  const EventShape* shape_ = nullptr;
  jsonx::Node node_;
};

}  // namespace vok_model::stream
