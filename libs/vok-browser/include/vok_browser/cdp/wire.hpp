// The request and reply layer of the DevTools connection, apart from the connection itself:
// the text of a request, the framing of messages on the pipe, and the routines the reader
// thread runs on each received message (`deliver`) and once the connection has ended
// (`close_pending`).
//
// Invariants: an id is in `Pending::calls` from before its request is queued until its
// reply is delivered, the connection ends, its time limit passes or its caller gives up.
// Once `close_pending` has run, `Pending::closed` is set and stays set (the connection counts
// as not alive); a call that comes later is queued while the writer still takes requests, and
// waits out its time limit, or fails at once with "the browser closed" once it does not. After
// each delivery `Events::messages` holds at most 128 messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vok_browser/result.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_os/sync/oneshot.hpp"

namespace vok_browser::cdp {

using Json = vok_core::json::Value;
// What a reply slot carries: the reply's result, or the error: `failed` with the browser's
// own text (the whole of what it says went wrong), or `closed` with kClosed when the
// connection ended first.
using Answer = Result<Json>;
// The answer of every call still waiting when the connection ended.
inline constexpr std::string_view kClosed = "the browser closed";

struct Pending {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, vok_os::sync::OneShot<Answer>::Sender> calls;
  bool closed = false;
};

struct Events {
  std::mutex mutex;
  std::vector<Json> messages;  // oldest first
};

// The compact request text: "id", "method", "params", then "sessionId" when given.
std::string request_text(std::uint64_t id, std::string_view method, const Json& params,
                         std::optional<std::string_view> session);

// The id of a reply: a JSON integer from 0 to 2^64 - 1 under "id" of an object; none for
// every other message (an event).
std::optional<std::uint64_t> reply_id(const Json& message);

// Routes one received message: a reply answers its waiting call (or is dropped when
// nobody waits), anything else is buffered as an event; from 128 buffered events on, the 64 oldest
// go.
void deliver(Json message, Pending& pending, Events& events);

// Answers every waiting call with `closed` ("the browser closed") and marks the table closed.
void close_pending(Pending& pending);

// Splits the byte stream of the pipe into messages, each ended by a NUL byte. A message
// longer than `limit` bytes makes `feed` fail: the connection cannot be trusted after it.
class Framer {
 public:
  explicit Framer(std::size_t limit) : limit_(limit) {}
  // Appends bytes; the whole messages they complete are appended to `out`.
  bool feed(std::string_view bytes, std::vector<std::string>& out);

 private:
  std::size_t limit_;
  std::string partial_;
};

}  // namespace vok_browser::cdp
