// One row of the "Waiting for you" list and what it is about. Items are written by this
// computer and read back from the runtimes of the person's other computers, so their JSON is
// fixed: keys in the order of the fields, "runtime", "chat", "task", "agent" left out when
// absent and "choices" when empty. Reading requires "id", "kind", "project", "title",
// "place", "line" and "at_ms" ("missing field `k`"), refuses a key given twice, skips other
// keys and also takes the array of the twelve values in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_turn/approval/choice.hpp"

namespace vok_interact::attention {

// "question": an approval waits for an answer; "failed": work ended without success;
// "finished": work ended with a result.
enum class Kind : std::uint8_t { Question, Failed, Finished };
VOK_JSON_CODEC(Kind);

struct Item {
  std::optional<std::string> runtime;  // the linked runtime it lives on; none for this computer
  std::string id;                      // its identity within its runtime
  Kind kind = Kind::Question;
  std::string project;               // empty only for the unavailable item
  std::optional<std::string> chat;   // the conversation where the work shows
  std::optional<std::string> task;   // the orchestrated task
  std::optional<std::string> agent;  // the agent concerned
  std::string title;                 // short heading
  std::string place;                 // where the work lives: project name and chat title
  std::string line;                  // the sentence shown for the item
  std::uint64_t at_ms = 0;           // when it arose
  std::vector<vok_turn::approval::Choice> choices;  // the buttons of a question

  friend bool operator==(const Item&, const Item&) = default;
};
VOK_JSON_CODEC(Item);

}  // namespace vok_interact::attention
