// The reply text a stream fold gathers. A long answer grows its text to megabytes a few bytes
// at a time; grown in a string of its own, each doubling takes fresh memory from the system
// and copies, and after the answer the allocator hands those pages back, so the next answer
// takes them afresh (on some machines a fresh page costs microseconds). The text therefore
// grows in a buffer kept per thread from one fold to the next, and the completion receives
// one copy of exactly its size.
#pragma once

#include <string>
#include <string_view>

namespace vok_model::stream {

class ReplyText {
 public:
  ReplyText();   // takes the thread's kept buffer, if another fold is not using it
  ~ReplyText();  // keeps the buffer for the thread's next fold
  ReplyText(ReplyText&& other) noexcept;
  ReplyText& operator=(ReplyText&& other) noexcept;

  void append(std::string_view piece) { text_.append(piece); }
  const std::string& str() const { return text_; }
  // The text, in a string of its own size.
  std::string copy() const { return text_; }

 private:
  std::string text_;
};

}  // namespace vok_model::stream
