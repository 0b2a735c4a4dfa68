// What the client routes of the server ask of the host besides method calls: the views a
// paired phone or browser draws from, the chats it creates, the changes it sends (mutations,
// answered once with a stored receipt) and the result files it downloads. The host answers
// them (`ClientApiPort`, served_host.hpp); the routes map each failure kind to its fixed answer,
// never showing the failure's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vok_core/general_error.hpp"
#include "vok_core/result.hpp"
#include "vok_server/error.hpp"

namespace vok_server {

// The views of the client API, each a JSON value the route passes on unchanged.
enum class ClientView : std::uint8_t {
  home,          // what waits, what works, what finished, the newest chat
  chats,         // every conversation the device can open, newest first
  conversation,  // one conversation (its id is the call's text)
  projects,      // a ProjectsSnapshot
  computers,     // a ComputersSnapshot
  agents,        // {"agents": [...]}: every agent of every project
};

// Why a chat was not created.
struct ChatCreateFailure {
  enum class Kind : std::uint8_t {
    request_conflict,   // the request id made a chat with other choices
    model_unavailable,  // the chosen model is not offered here
    internal,           // anything else: the request ends without an answer
  };
  Kind kind = Kind::internal;
  vok_core::GeneralError error{""};
};

// Why a mutation was not answered with a receipt, in the order they are judged.
struct MutationFailure {
  enum class Kind : std::uint8_t {
    invalid_counter,
    counter_conflict,
    counter_gap,
    already_applied,
    unsupported_operation,
    model_unavailable,
    chat_busy,
    internal,  // could not keep or confirm the change: the device retries the same request
  };
  Kind kind = Kind::internal;
  vok_core::GeneralError error{""};
};

// A result file for download: its name and kind, its size, and its bytes, handed out in
// pieces while the answer is written.
class ResultBody {
 public:
  virtual ~ResultBody() = default;
  // Up to `size` bytes into `into`; 0 at the end. A failure is an io error (the file could
  // not be read, or it ended early).
  virtual ServerResult<std::size_t> read(char* into, std::size_t size) = 0;
};
struct ResultFile {
  std::string name;
  std::string kind;
  std::uint64_t size = 0;
  std::unique_ptr<ResultBody> body;
};

struct ResultFailure {
  enum class Kind : std::uint8_t {
    chat_missing,
    result_missing,
    too_large,
    store,  // logged by the route; carries the error
  };
  Kind kind = Kind::store;
  vok_core::GeneralError error{""};
};

}  // namespace vok_server
