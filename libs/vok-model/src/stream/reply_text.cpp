// The per-thread buffer stream folds gather reply text in.
#include "stream/reply_text.hpp"

#include <utility>

namespace vok_model::stream {

namespace {

// A buffer larger than this goes back to the allocator rather than being kept.
constexpr std::size_t kMaxKeptBytes = 16u << 20;

std::string& kept() {
  thread_local std::string buffer;
  return buffer;
}

}  // namespace

ReplyText::ReplyText() {
  text_.swap(kept());
  text_.clear();
}

ReplyText::~ReplyText() {
  if (text_.capacity() > kept().capacity() && text_.capacity() <= kMaxKeptBytes) {
    text_.clear();
    text_.swap(kept());
  }
}

ReplyText::ReplyText(ReplyText&& other) noexcept : text_(std::move(other.text_)) {
  other.text_.clear();
}

ReplyText& ReplyText::operator=(ReplyText&& other) noexcept {
  text_.swap(other.text_);
  other.text_.clear();
  return *this;
}

}  // namespace vok_model::stream
