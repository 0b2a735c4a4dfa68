// What a chat message's turn is given and answers as General work: the claim of an admitted
// turn (`GeneralWorkStart`), the message the General-work role is asked to run
// (`ChatMessage`) and what the turn runs with (`ChatTurn`, `ChatTurnBody`). The orchestrator's
// interface (orchestrator.hpp) and the General work beneath it (chat.hpp, lifecycle.hpp)
// share these.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/record/general_work.hpp"
#include "vok_runtime/router/router.hpp"

namespace vok_orchestrate {

// The receipt of admitted work (a message admitted as General work among it).
using admission::WorkReceipt;

using general::GeneralWorkState;

// The answer of claiming an admitted General turn: `Begun` when this program has claimed it
// and must run it with `input`; `NotPending` when the turn was not pending (nothing was
// changed), with the state that tells why.
struct GeneralWorkStart {
  struct Begun {
    std::string input;
    friend bool operator==(const Begun&, const Begun&) = default;
  };
  struct NotPending {
    GeneralWorkState state = GeneralWorkState::Pending;
    friend bool operator==(const NotPending&, const NotPending&) = default;
  };

  WorkReceipt receipt;
  std::variant<Begun, NotPending> outcome;

  bool begun() const { return std::holds_alternative<Begun>(outcome); }
};

// A chat message the General-work role is asked to run: the conversation `session`, the
// person's `text`, the conversation's stored model text (none: the project's current one) and
// the work item the window's record binds the conversation to (none: the message is plain
// chat).
struct ChatMessage {
  std::string_view session;
  std::string_view text;
  std::optional<std::string> model{};
  std::optional<std::string> work_item{};
};

// What the chat's turn is told to run with: the admitted General work (none: plain chat, or
// refused before admission), the models frozen at its admission, or why the turn must not
// run (the reason shown to the person).
struct ChatTurn {
  std::optional<GeneralWorkStart> work{};
  std::optional<vok_runtime::router::ModelRouter> models{};
  std::optional<std::string> refused{};
};

// The turn of a chat message, run on the caller's thread with what it is told.
using ChatTurnBody = std::function<void(const ChatTurn&)>;

}  // namespace vok_orchestrate
