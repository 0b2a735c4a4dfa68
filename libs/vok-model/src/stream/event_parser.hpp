// The parser a stream fold reads its events' JSON text with, kept for the whole stream so
// that its buffers are reused: after the first few events, parsing an event allocates
// nothing. Made on first use; a fold that is fed parsed values never makes one.
#pragma once

#include <memory>

namespace vok_model::stream {

class EventParser {
 public:
  EventParser();
  ~EventParser();
  EventParser(EventParser&&) noexcept;
  EventParser& operator=(EventParser&&) noexcept;

  struct Impl;  // in fold_text.cpp, the one place that knows the parser library
  Impl& impl();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vok_model::stream
