// One thing that needs the person, as the host lists it for notifications (`Conversations::
// notices`): the attention items, then the questions of chats that no agent raised.
#pragma once

#include <cstdint>
#include <string>

namespace vok_host {

struct Notice {
  std::string id;     // stays the same while the thing waits: notifications are marked by it
  std::string title;  // the first line
  std::string body;
  std::string tag;          // a later notification of the same tag replaces an earlier one
  std::uint64_t at_ms = 0;  // when it was raised
  bool question = false;    // a question waiting for an answer: sent as urgent
  friend bool operator==(const Notice&, const Notice&) = default;
};

}  // namespace vok_host
