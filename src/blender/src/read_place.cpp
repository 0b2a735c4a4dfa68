// The walk behind the reader's line and column (read_place.hpp).
#include "read_place.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/doc.hpp"

namespace vok_blender::scene::detail {

namespace {

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Walks a text the reader accepted until the value numbered `target` is passed, and keeps
// the offset just after it (or after the key of its member asked for).
class Walk {
 public:
  Walk(std::string_view text, std::uint32_t target, std::optional<Member> member)
      : text_(text), target_(target), member_(member) {}

  std::optional<std::size_t> run() {
    (void)value();
    return found_;
  }

 private:
  char at() const { return p_ < text_.size() ? text_[p_] : '\0'; }
  void skip_space() {
    while (p_ < text_.size() && space(text_[p_])) ++p_;
  }
  void string() {
    ++p_;
    while (p_ < text_.size() && text_[p_] != '"') p_ += text_[p_] == '\\' ? 2 : 1;
    ++p_;
  }

  // False once the target is passed or the text ends, which ends the walk.
  bool value() {
    skip_space();
    if (p_ >= text_.size()) return false;
    const bool target = next_++ == target_;
    switch (at()) {
      case '{':
        if (!object(target)) return false;
        break;
      case '[':
        if (!array()) return false;
        break;
      case '"':
        string();
        break;
      default:
        while (p_ < text_.size() && !space(at()) && at() != ',' && at() != ']' && at() != '}') ++p_;
    }
    if (!target) return true;
    found_ = p_;
    return false;
  }

  bool object(bool target) {
    ++p_;
    skip_space();
    if (at() == '}') {
      ++p_;
      return true;
    }
    int seen = 0;
    for (;;) {
      skip_space();
      const std::size_t key = p_;
      string();
      if (target && member_ && named(text_.substr(key, p_ - key)) && seen++ == member_->nth) {
        found_ = p_;
        return false;
      }
      skip_space();
      ++p_;  // the colon
      if (!value()) return false;
      skip_space();
      if (at() != ',') break;
      ++p_;
    }
    ++p_;
    return true;
  }

  bool array() {
    ++p_;
    skip_space();
    if (at() == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value()) return false;
      skip_space();
      if (at() != ',') break;
      ++p_;
    }
    ++p_;
    return true;
  }

  // Whether the quoted key names the member asked for, its escapes read.
  bool named(std::string_view quoted) const {
    if (quoted.size() < 2) return false;
    if (quoted.find('\\') == std::string_view::npos)
      return quoted.substr(1, quoted.size() - 2) == member_->key;
    auto key = vok_core::json::parse(quoted);
    return key && key->is_string() && key->get_ref<const std::string&>() == member_->key;
  }

  std::string_view text_;
  std::uint32_t target_;
  std::optional<Member> member_;
  std::size_t p_ = 0;
  std::uint32_t next_ = 0;
  std::optional<std::size_t> found_;
};

}  // namespace

std::string at_byte(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  return fmt::format(" at line {} column {}", line, offset - start + 1);
}

std::string after_value(std::string_view text, std::uint32_t node, std::optional<Member> member) {
  const std::size_t end = Walk(text, node, member).run().value_or(text.size());
  // The column of the last byte read.
  return at_byte(text, end == 0 ? 0 : end - 1);
}

}  // namespace vok_blender::scene::detail
