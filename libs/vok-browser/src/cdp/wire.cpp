// Request texts, reply routing and message framing of the DevTools connection.
#include "vok_browser/cdp/wire.hpp"

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"

namespace vok_browser::cdp {

// Writes requests as JSON text, routes incoming messages and cuts the byte stream into single
// messages. The id that request_text puts into a request is the one reply_id reads from the
// answer, and deliver uses it to find the waiting slot in pending.calls. A message without a
// usable id is queued as an event. close_pending gives every caller still waiting the closed
// error. Pending and Events have a mutex each, and no function here holds both at once.
std::string request_text(std::uint64_t id, std::string_view method, const Json& params,
                         std::optional<std::string_view> session) {
  Json request = Json::object();
  request["id"] = id;
  request["method"] = std::string(method);
  request["params"] = params;
  if (session) request["sessionId"] = std::string(*session);
  return vok_core::json::dump(request);
}

std::optional<std::uint64_t> reply_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A signed 7 counts as id 7; a signed -1 gives no id, so deliver queues that message as an
  // event.
  if (it->is_number_integer()) {
    const auto n = it->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

void deliver(Json message, Pending& pending, Events& events) {
  if (const auto id = reply_id(message)) {
    std::lock_guard lock(pending.mutex);
    const auto it = pending.calls.find(*id);
    if (it == pending.calls.end()) return;  // nobody waits (timed out, abandoned)
    // The slot leaves the map before the answer is sent, so a second reply with the same id finds
    // nobody.
    auto slot = std::move(it->second);
    pending.calls.erase(it);
    Answer answer = [&]() -> Answer {
      if (const auto error = message.find("error"); error != message.end()) {
        if (error->is_object())
          if (const auto text = error->find("message"); text != error->end() && text->is_string())
            return std::unexpected(
                BrowserError(BrowserError::Kind::failed, text->get<std::string>()));
        return std::unexpected(BrowserError(BrowserError::Kind::failed, "error"));
      }
      const auto result = message.find("result");
      return result == message.end() ? Json() : std::move(*result);
    }();
    (void)slot.send(std::move(answer));  // a caller that went away no longer wants it
    return;
  }
  std::lock_guard lock(events.mutex);
  // With 128 messages queued, the oldest 64 go first and the new one makes 65.
  if (events.messages.size() >= 128)
    events.messages.erase(events.messages.begin(), events.messages.begin() + 64);
  events.messages.push_back(std::move(message));
}

void close_pending(Pending& pending) {
  // Swapping the map out lets the sends run without the mutex.
  std::unordered_map<std::uint64_t, vok_os::sync::OneShot<Answer>::Sender> calls;
  {
    std::lock_guard lock(pending.mutex);
    pending.closed = true;
    calls.swap(pending.calls);
  }
  const Answer closed =
      std::unexpected(BrowserError(BrowserError::Kind::closed, std::string(kClosed)));
  // A caller that stopped waiting is gone: nothing to tell it.
  for (auto& [id, slot] : calls) (void)slot.send(closed);
}

// An unfinished message waits in partial_ for the next call: "ab\0c" then "d\0" yields "ab", then
// "cd". False means a message would pass limit_; those completed before it are already in out.
bool Framer::feed(std::string_view bytes, std::vector<std::string>& out) {
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    const std::string_view piece = bytes.substr(0, end);
    if (partial_.size() + piece.size() > limit_) return false;
    partial_.append(piece);
    if (end == std::string_view::npos) break;
    out.push_back(std::move(partial_));
    // A moved-from string has no promised content, so it is emptied before the next piece.
    partial_.clear();
    bytes.remove_prefix(end + 1);
  }
  return true;
}

}  // namespace vok_browser::cdp
