// What travels with one turn of a command-line agent: how it treats vendor sessions
// (SessionMode), what it sends (Input) and what it gives back (Exec).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vok_model/completion.hpp"
#include "vok_model/message.hpp"

namespace vok_model::cli {

// How a turn treats vendor sessions.
struct Ephemeral {};
struct StartSession {
  std::string id;
};
struct ResumeSession {
  std::string id;
};
using SessionMode = std::variant<Ephemeral, StartSession, ResumeSession>;

// What one turn sends: the prompt text and the pictures beside it.
struct Input {
  std::string text;
  std::vector<Picture> pictures;

  // The transcript of `messages` with every picture of every message, in order.
  static Input of(std::span<const Message> messages);
};

// What one turn gives back.
struct Exec {
  Completion completion;
  std::optional<std::string> session_id;
  bool gave_up = false;  // the model called a host tool directly; no tool calls in completion
};

}  // namespace vok_model::cli
