// Mail: one message waiting in an agent's inbox until a turn of that agent takes it. An inbox
// is a list in arrival order, stored with the agent record.
//
// JSON, keys in this order: from, text, context (left out when empty), task (always, null
// when absent), at_ms, thread (left out when absent), result (only when true). `from`, `text`
// and `at_ms` are required. Arrays by position: the first five required ("struct Mail with 7
// elements").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"

namespace vok_orchestrate::record {

struct Mail {
  std::string from{};  // an agent's name, "user", or "?" when the text names the sender
  std::string text{};
  std::string context{};  // material shown to the recipient as data
  std::optional<std::string> task{};
  std::uint64_t at_ms = 0;
  // The recipient's conversation; absent (or the recipient's session) is its main one.
  std::optional<std::string> thread{};
  bool result = false;  // the result of a handed-off task that continues a chat

  friend bool operator==(const Mail&, const Mail&) = default;
};
VOK_JSON_CODEC(Mail);

// Whether `mail` belongs to the recipient's conversation `wanted` (absent: its main one),
// where `session` is the recipient's main conversation id.
bool belongs_to(const Mail& mail, const std::optional<std::string>& wanted,
                const std::optional<std::string>& session);

// Splits `inbox` into the mails of conversation `wanted` (returned, in inbox order) and the
// rest (left in `inbox`, in their order).
std::vector<Mail> take_mail(std::vector<Mail>& inbox, const std::optional<std::string>& wanted,
                            const std::optional<std::string>& session);

}  // namespace vok_orchestrate::record
