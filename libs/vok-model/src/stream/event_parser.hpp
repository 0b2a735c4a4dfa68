// What a stream fold reads its events' JSON text with (the last event shape, a simdjson
// parser), kept for the whole stream so that its buffers are reused: after the first few
// events, reading an event allocates nothing but for a new shape, which few events are.
// Made on first use; a fold that is fed parsed values never makes one.
#pragma once

#include <cstdint>
#include <memory>

namespace vok_model::stream {

class EventParser {
 public:
  EventParser();
  ~EventParser();
  EventParser(EventParser&&) noexcept;
  EventParser& operator=(EventParser&&) noexcept;

  // How the events so far were read: through the shape of an earlier event, as a new
  // shape (by the strict reader), by simdjson, or by the strict reader alone.
  struct Reads {
    std::uint64_t shaped = 0;
    std::uint64_t new_shapes = 0;
    std::uint64_t simdjson = 0;
    std::uint64_t strict = 0;
  };
  Reads reads() const;

  struct Impl;  // in fold_text.cpp, the one place that knows the parser library
  Impl& impl();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vok_model::stream
