// The runtimes of the person's other computers that this one follows. A followed runtime is
// a `Link`: its name, its link state, what it reported of itself (its runtime id, whether it
// offers project Terminals), the attention items last fetched from it, and calls into it,
// each failure one sentence for the person with the token hidden and the address replaced by
// the computer's name. `Links` is the set of them.
//
// A runtime is followed from an `Endpoint` (name, address, token): `Links::set`, `add` and
// `remove` start and stop one follower per runtime, a thread that fetches its "attention"
// items, asks its "hello" once, and then watches its event stream, refetching on each
// "attention" event that is not `linked` (one a runtime sends about the runtimes it follows
// itself, so two runtimes following each other do not fetch in a loop). Failures change the
// link state ("down", "refused", "too_old") and the follower tries again after 1, 2, 4 ... up
// to 60 seconds, at once after a stream that carried events. Every change of the set, of a
// link state or of the items is a notice on `subscribe()`'s broadcast (16 slots, no data:
// "read again").
//
// Items read from a link are made this side's: `runtime` is set to the link's name and the
// place is prefixed with it ("{name} · {place}"), whatever the link gave.
//
// What another computer sends is bounded like what a paired device sends (the runtime
// client's limits); its texts are data, never markup.
//
// Thread safety: every operation may be called from any thread; a `Link` is shared by
// reference count and may outlive its place in the set (its follower then stops).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_core/json/value_decl.hpp"
#include "vok_interact/attention_item/item.hpp"
#include "vok_interact/error.hpp"
#include "vok_os/sync/broadcast.hpp"

namespace vok_interact::links {

// The state of a link, written as "starting", "ok", "down", "refused" or "too_old".
enum class State : std::uint8_t { Starting, Ok, Down, Refused, TooOld };

// "starting", "ok", "down", "refused" or "too_old".
std::string_view state_text(State state);

// One runtime to follow: the computer's name, the address of its server (http(s), or "unix:"
// and a socket path) and the access token sent with every request.
struct Endpoint {
  std::string id;
  std::string address;
  std::string token;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// One followed runtime as listed for the person.
struct Shown {
  std::string id;  // the computer's name
  bool has_items = false;
  bool project_terminal = false;
  State state = State::Starting;

  friend bool operator==(const Shown&, const Shown&) = default;
};

// One followed runtime: what a follower implements.
class Link {
 public:
  virtual ~Link() = default;
  // The computer's name; the key of the set and the name shown to the person.
  virtual std::string id() const = 0;
  virtual State state() const = 0;
  // Its attention items as last fetched, in the order it gave them; an error when they
  // cannot be had.
  virtual Result<std::vector<attention::Item>> items() const = 0;
  // Calls `method` of that runtime with `params` within 8 seconds; the reply, or the failure
  // worded for the person.
  virtual Result<vok_core::json::Value> call(std::string_view method,
                                             vok_core::json::Value params) const = 0;
  // The same within `limit`.
  // A link without a clock of its own answers as `call` does.
  virtual Result<vok_core::json::Value> call_within(std::string_view method,
                                                    vok_core::json::Value params,
                                                    std::chrono::milliseconds limit) const;
  // The runtime id it reported; none until it did.
  virtual std::optional<std::string> runtime() const { return std::nullopt; }
  // Whether it said it opens project Terminals.
  virtual bool project_terminal() const { return false; }
  // Where it is reached and with which token (for its page); none for a link without one.
  virtual std::optional<Endpoint> endpoint() const { return std::nullopt; }
  // A relayed call succeeded: the link is "ok" again. True when that changed its state.
  virtual bool mark_ok() const { return false; }
};

using Notice = std::monostate;

class Links {
 public:
  Links();
  // A fixed set of links (no followers of its own), as a host that follows nothing more or
  // a test uses.
  explicit Links(std::vector<std::shared_ptr<const Link>> links);
  ~Links();
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;

  // Makes the followed set equal `endpoints`: an unchanged runtime (same name, address and
  // token) keeps its follower; a changed or missing one is stopped; a new one starts in
  // "starting". An endpoint without a token is never followed; of two with one name the first
  // wins. Always sends one notice.
  void set(std::vector<Endpoint> endpoints);
  // The set's endpoints with `endpoint` in place of any of its name.
  void add(Endpoint endpoint);
  // The set's endpoints without `id`.
  void remove(std::string_view id);

  // A receiver of the set's notices.
  vok_os::sync::Broadcast<Notice>::Receiver subscribe() const;

  // One per followed runtime, names ascending. A link whose items cannot be had shows as
  // without items.
  std::vector<Shown> shown() const;
  // The items of every followed runtime, by name ascending, each made this side's (above).
  // A link whose items cannot be had adds none; its failure is logged.
  std::vector<attention::Item> items() const;
  // The link named `id`; "{id} is not linked here" when none is.
  Result<std::shared_ptr<const Link>> get(std::string_view id) const;
  std::optional<State> state(std::string_view id) const;
  std::optional<std::string> runtime_id(std::string_view id) const;
  // Its address and token, for its page; none when it is not followed.
  std::optional<Endpoint> page(std::string_view id) const;
  bool empty() const;

  // The person's sentence for a failure of a call to `id`: "{id} is not linked here" when it
  // is not followed, else the link's wording.
  std::string words(std::string_view id, const InteractError& error) const;

  // Relays one of the methods that cross to another computer (`crosses`), within the limit
  // its name gives (`limit_for`); a success marks the link "ok".
  Result<vok_core::json::Value> chat(std::string_view id, std::string_view method,
                                     vok_core::json::Value params) const;
  // Test seam: the pauses of every follower made from now on (1 s, doubling to 60 s) and the
  // longest wait for the next event (40 s).
  struct Timing {
    std::chrono::milliseconds first_pause{1000};
    std::chrono::milliseconds longest_pause{60'000};
    std::chrono::milliseconds event_wait{40'000};
  };
  void set_timing(Timing timing);

  struct Follower;

 private:
  std::vector<Endpoint> endpoints_locked() const;
  mutable std::mutex mutex_;
  vok_os::sync::Broadcast<Notice>::Sender changed_;
  std::map<std::string, std::shared_ptr<const Link>, std::less<>> followed_;
  std::map<std::string, std::shared_ptr<Follower>, std::less<>> followers_;
  bool fixed_ = false;
  Timing timing_;
};

// Which state a failure's own message means: "refused" (the token was refused), "too_old"
// (a method the runtime does not know), "down" (not reached, another status, a stream that
// closed, "timed out"), or "ok" for anything else (the runtime is there; the request failed).
State classify(std::string_view message);
// The failure worded by its class: "{id} is not answering", "{id} signed this computer out:
// pair again", "{id} runs an older version that cannot do this", else its full text through
// `strip`.
std::string plain(const InteractError& error, const Endpoint& endpoint);
// The token replaced by "…" and the address (with and without trailing "/") by the name.
std::string strip(std::string_view text, const Endpoint& endpoint);
// Whether `method` is one of the 29 methods that cross to another computer.
bool crosses(std::string_view method);
// The time limit of a relayed method: 900 s for finishing or previewing a dictation, 180 s for
// the project copy ("copy_…"), 8 s for every other.
std::chrono::milliseconds limit_for(std::string_view method);

}  // namespace vok_interact::links
