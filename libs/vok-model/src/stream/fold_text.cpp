// Folding streamed events from their JSON text. A fold sees hundreds of thousands of small
// events per answer, nearly all of one shape. An event that differs from the shape kept
// last only inside string values is read through that shape without parsing
// (event_shape.hpp); one that does not becomes the new shape, read by the strict reader,
// while new shapes are few. Others are parsed with simdjson's document parser, reused for
// the whole stream, and read in place. The strict project reader stays the judge of what
// is JSON: simdjson refuses everything that reader refuses, and whatever simdjson refuses
// (or could read differently) is parsed again by the strict reader, whose error, or whose
// document, decides. So an event folds, and a broken one fails, exactly as it would
// through the strict reader alone.
#include <simdjson.h>

#include <nlohmann/json.hpp>

#include "stream/anthropic_fold.hpp"
#include "stream/event_parser.hpp"
#include "stream/event_shape.hpp"
#include "stream/ollama_fold.hpp"
#include "stream/openai_fold.hpp"

namespace vok_model::stream {

namespace {

using vok_core::json::Kind;
using Element = simdjson::dom::element;
using Type = simdjson::dom::element_type;

// value_unsafe() on a temporary result gives a reference into it: iterate a copy, never the
// temporary itself (a range-for would keep only the outer temporary alive).
simdjson::dom::object object_of(Element e) {
  return e.get_object().value_unsafe();
}
simdjson::dom::array array_of(Element e) {
  return e.get_array().value_unsafe();
}

// Deeper documents go to the strict reader, which allows 127 levels.
constexpr std::size_t kMaxDepth = 127;
constexpr std::size_t kFirstCapacity = 4096;

// A node of a simdjson document, read the way doc_access.hpp reads the strict reader's:
// a missing member or a node of another kind reads as absent, and a key given twice
// finds its last member.
class SimdNode {
 public:
  SimdNode() = default;
  explicit SimdNode(Element e) : e_(e), present_(true) {}

  explicit operator bool() const { return present_; }
  bool is(Kind k) const { return present_ && kind() == k; }

  SimdNode at(std::string_view key) const {
    if (!is(Kind::object)) return {};
    SimdNode found;
    for (auto member : object_of(e_))
      if (member.key == key) found = SimdNode(member.value);
    return found;
  }
  template <class... K>
  SimdNode path(K... keys) const {
    SimdNode p = *this;
    ((p = p.at(keys)), ...);
    return p;
  }
  SimdNode first() const {
    if (!is(Kind::array)) return {};
    for (auto element : array_of(e_)) return SimdNode(element);
    return {};
  }
  std::optional<std::string_view> str() const {
    if (!is(Kind::string)) return std::nullopt;
    return e_.get_string().value_unsafe();
  }
  std::optional<std::uint64_t> count() const {
    if (!present_) return std::nullopt;
    if (e_.type() == Type::UINT64) return e_.get_uint64().value_unsafe();
    if (e_.type() == Type::INT64) {
      const std::int64_t i = e_.get_int64().value_unsafe();
      if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
  }
  std::optional<bool> boolean() const {
    if (!is(Kind::boolean)) return std::nullopt;
    return e_.get_bool().value_unsafe();
  }
  template <class F>
  void each(F&& f) const {
    if (!is(Kind::array)) return;
    for (auto element : array_of(e_))
      if (!f(SimdNode(element))) return;
  }
  vok_core::json::Value value() const { return present_ ? to_value(e_) : vok_core::json::Value(); }

 private:
  Kind kind() const {
    switch (e_.type()) {
      case Type::ARRAY:
        return Kind::array;
      case Type::OBJECT:
        return Kind::object;
      case Type::STRING:
        return Kind::string;
      case Type::INT64:
        return e_.get_int64().value_unsafe() >= 0 ? Kind::u64 : Kind::i64;
      case Type::UINT64:
        return Kind::u64;
      case Type::DOUBLE:
        return Kind::f64;
      case Type::BOOL:
        return Kind::boolean;
      case Type::NULL_VALUE:
        return Kind::null;
    }
    return Kind::null;
  }

  // As the strict reader's Doc::to_value: non-negative integers unsigned, a key given
  // twice at its first position with its last value.
  static vok_core::json::Value to_value(Element e) {
    using Value = vok_core::json::Value;
    switch (e.type()) {
      case Type::ARRAY: {
        Value a = Value::array();
        for (auto x : array_of(e)) a.push_back(to_value(x));
        return a;
      }
      case Type::OBJECT: {
        Value o = Value::object();
        for (auto member : object_of(e)) o[std::string(member.key)] = to_value(member.value);
        return o;
      }
      case Type::STRING:
        return Value(std::string(e.get_string().value_unsafe()));
      case Type::INT64: {
        const std::int64_t i = e.get_int64().value_unsafe();
        return i >= 0 ? Value(static_cast<std::uint64_t>(i)) : Value(i);
      }
      case Type::UINT64:
        return Value(e.get_uint64().value_unsafe());
      case Type::DOUBLE:
        return Value(e.get_double().value_unsafe());
      case Type::BOOL:
        return Value(e.get_bool().value_unsafe());
      case Type::NULL_VALUE:
        return Value(nullptr);
    }
    return Value();
  }

  Element e_;
  bool present_ = false;
};

// The one number both readers accept but read differently: the strict reader keeps "-0"
// as a float, simdjson as the integer 0. A text that may hold it goes to the strict reader
// (a "-0" inside a string only costs that event the slower path).
bool may_hold_negative_zero(std::string_view text) {
  for (auto at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
    const char next = at + 2 < text.size() ? text[at + 2] : ' ';
    if (!(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

}  // namespace

// Events longer than this never become a shape (the shape keeps a copy of its text).
constexpr std::size_t kMaxShapeBytes = 64 * 1024;

struct EventParser::Impl {
  simdjson::dom::parser parser;
  bool usable = false;
  EventShape shape;
  EventParser::Reads reads;

  Impl() { usable = parser.allocate(kFirstCapacity, kMaxDepth) == simdjson::SUCCESS; }

  // A new shape costs a strict parse and its allocations: after the first few, an event
  // that does not match the shape becomes the shape only if few events have so far, so a
  // stream whose events all differ costs little more than parsing them.
  bool may_take_shape() const {
    const auto events = reads.shaped + reads.new_shapes + reads.simdjson + reads.strict;
    return reads.new_shapes < 4 || reads.new_shapes * 16 < events;
  }
};

EventParser::EventParser() = default;
EventParser::~EventParser() = default;
EventParser::EventParser(EventParser&&) noexcept = default;
EventParser& EventParser::operator=(EventParser&&) noexcept = default;

EventParser::Reads EventParser::reads() const {
  return impl_ ? impl_->reads : Reads{};
}

EventParser::Impl& EventParser::impl() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return *impl_;
}

namespace {

template <class Fold>
Result<void> fold_text(EventParser& parser, Fold& fold, std::string_view text,
                       const OnText& on_text) {
  auto& p = parser.impl();
  if (p.shape.match(text)) {
    ++p.reads.shaped;
    if constexpr (requires { fold.feed_shape(p.shape, on_text); })
      return fold.feed_shape(p.shape, on_text);
    else
      return fold.feed_node(ShapeNode(&p.shape, p.shape.root()), on_text);
  }
  if (text.size() <= kMaxShapeBytes && p.may_take_shape()) {
    ++p.reads.new_shapes;
    if (auto taken = p.shape.take(text); !taken)
      return std::unexpected(ProviderError::json(std::move(taken).error()));
    if constexpr (requires { fold.feed_shape(p.shape, on_text); })
      return fold.feed_shape(p.shape, on_text);
    else
      return fold.feed_node(ShapeNode(&p.shape, p.shape.root()), on_text);
  }
  if (p.usable && !may_hold_negative_zero(text)) {
    Element root;
    // The parser copies the text into its own padded buffer, grown only for a larger event.
    if (p.parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS) {
      ++p.reads.simdjson;
      return fold.feed_node(SimdNode(root), on_text);
    }
  }
  ++p.reads.strict;
  auto doc = vok_core::json::Doc::parse(text);
  if (!doc) return std::unexpected(ProviderError::json(std::move(doc).error()));
  return fold.feed(*doc, on_text);
}

// The event of the last shape at the start of `rest`, when it ends its line: folded through
// the shape as fold_text() folds a line that matches it. The bytes matched are the shape's
// outside its string values (valid UTF-8 without a line feed) and string values read with the
// strict reader's rules: the line is valid UTF-8, so the splitter would have handed it on as
// it is, without its "\r"s.
template <class Fold>
Result<std::size_t> fold_line_start(EventParser& parser, Fold& fold, std::string_view rest,
                                    const OnText& on_text) {
  auto& p = parser.impl();
  std::size_t end = p.shape.match_start(rest);
  if (end == std::string_view::npos) return 0;
  while (end < rest.size() && rest[end] == '\r') ++end;
  if (end == rest.size() || rest[end] != '\n') return 0;
  ++p.reads.shaped;
  if constexpr (requires { fold.feed_shape(p.shape, on_text); })
    VOK_TRY(fold.feed_shape(p.shape, on_text));
  else
    VOK_TRY(fold.feed_node(ShapeNode(&p.shape, p.shape.root()), on_text));
  return end + 1;
}

}  // namespace

Result<std::size_t> OpenAiFold::fold_line(std::string_view rest, const OnText& on_text) {
  return fold_line_start(parser_, *this, rest, on_text);
}

Result<std::size_t> OllamaFold::fold_line(std::string_view rest, const OnText& on_text) {
  return fold_line_start(parser_, *this, rest, on_text);
}

Result<std::size_t> AnthropicFold::fold_line(std::string_view rest, const OnText& on_text) {
  return fold_line_start(parser_, *this, rest, on_text);
}

Result<void> OpenAiFold::feed_text(std::string_view text, const OnText& on_text) {
  return fold_text(parser_, *this, text, on_text);
}

Result<void> OllamaFold::feed_text(std::string_view text, const OnText& on_text) {
  return fold_text(parser_, *this, text, on_text);
}

Result<void> AnthropicFold::feed_text(std::string_view text, const OnText& on_text) {
  return fold_text(parser_, *this, text, on_text);
}

}  // namespace vok_model::stream
