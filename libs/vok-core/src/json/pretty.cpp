// The pretty layout of compact JSON text, applied byte by byte as the text streams through.
#include "vok_core/json/pretty.hpp"

namespace vok_core::json {

void PrettySink::newline() {
  buffer_.push_back('\n');
  buffer_.append(2 * depth_, ' ');
}

Status PrettySink::write(std::string_view bytes) {
  buffer_.clear();
  for (char c : bytes) {
    if (in_string_) {
      buffer_.push_back(c);
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        in_string_ = false;
      continue;
    }
    if (opened_) {
      opened_ = false;
      if (c == ']' || c == '}') {  // an empty container stays on its line
        --depth_;
        buffer_.push_back(c);
        continue;
      }
      newline();
    }
    switch (c) {
      case '{':
      case '[':
        buffer_.push_back(c);
        ++depth_;
        opened_ = true;
        break;
      case '}':
      case ']':
        --depth_;
        newline();
        buffer_.push_back(c);
        break;
      case ',':
        buffer_.push_back(',');
        newline();
        break;
      case ':':
        buffer_.append(": ");
        break;
      case '"':
        in_string_ = true;
        buffer_.push_back(c);
        break;
      default:
        buffer_.push_back(c);
    }
  }
  return out_.write(buffer_);
}

}  // namespace vok_core::json
