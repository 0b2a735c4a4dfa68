// Tolerant reading of a parsed vendor event in place, without building values: a missing
// member, a non-object or a node of the wrong kind reads as absent, never as an error.
// The stream folds are written against this interface; fold_text.cpp gives the same one
// over simdjson's documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json_access.hpp"
#include "vok_core/json/doc.hpp"

namespace vok_model::jsonx {

// A node of `doc`, or nothing. Reads exactly as json_access.hpp reads the document's value,
// so a key given twice finds its last member (the value keeps the last).
class Node {
 public:
  Node() = default;
  Node(const vok_core::json::Doc& doc, std::uint32_t index) : doc_(&doc), index_(index) {}

  explicit operator bool() const { return doc_ != nullptr; }
  const vok_core::json::Doc& doc() const { return *doc_; }
  std::uint32_t index() const { return index_; }
  const vok_core::json::Node& node() const { return doc_->node(index_); }
  bool is(vok_core::json::Kind k) const { return doc_ && node().kind == k; }

  // The member `key` of an object.
  Node at(std::string_view key) const {
    if (!is(vok_core::json::Kind::object)) return {};
    const auto& n = node();
    std::uint32_t found = 0;
    bool any = false;
    for (std::uint32_t c = n.first, k = 0; k < n.count; c = doc_->node(c).next, ++k) {
      if (doc_->node(c).key == key) {
        found = c;
        any = true;
      }
    }
    return any ? Node(*doc_, found) : Node();
  }
  template <class... K>
  Node path(K... keys) const {
    Node p = *this;
    ((p = p.at(keys)), ...);
    return p;
  }
  // The first element of a non-empty array.
  Node first() const {
    if (!is(vok_core::json::Kind::array) || node().count == 0) return {};
    return Node(*doc_, node().first);
  }
  std::optional<std::string_view> str() const {
    if (!is(vok_core::json::Kind::string)) return std::nullopt;
    return node().str;
  }
  std::optional<bool> boolean() const {
    if (!is(vok_core::json::Kind::boolean)) return std::nullopt;
    return node().b;
  }
  std::optional<std::uint64_t> count() const {
    if (!doc_) return std::nullopt;
    const auto& n = node();
    if (n.kind == vok_core::json::Kind::u64) return n.num.u;
    if (n.kind == vok_core::json::Kind::i64 && n.num.i >= 0)
      return static_cast<std::uint64_t>(n.num.i);
    return std::nullopt;
  }
  // Calls f(Node) for each element of an array in order while it returns true.
  template <class F>
  void each(F&& f) const {
    if (!is(vok_core::json::Kind::array)) return;
    const auto& n = node();
    for (std::uint32_t c = n.first, k = 0; k < n.count; c = doc_->node(c).next, ++k)
      if (!f(Node(*doc_, c))) return;
  }
  // The node's value; null when there is no node.
  Value value() const { return doc_ ? doc_->to_value(index_) : Value(); }

 private:
  const vok_core::json::Doc* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

}  // namespace vok_model::jsonx
