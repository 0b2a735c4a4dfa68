// The runtimes of the person's other computers that this one follows, as the "Waiting for
// you" list and /waiting reach them. A followed runtime is a `Link`: what its follower keeps
// (its name, link state and the attention items last fetched from it) and a call into it.
// `Links` is the set of them; the application composes it (empty until runtimes are
// followed) and hands it to the windows that show the list.
//
// Items read from a link are made this side's: `runtime` is set to the link's name and the
// place is prefixed with it ("{name} · {place}"), whatever the link gave.
//
// Thread safety: a `Link` is shared by reference count and may be asked from several threads
// at once; `Links` is a value fixed when it is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/value_decl.hpp"
#include "vok_interact/attention/item.hpp"
#include "vok_interact/error.hpp"

namespace vok_interact::links {

// The state of a link, written as "starting", "ok", "down", "refused" or "too_old".
enum class State : std::uint8_t { Starting, Ok, Down, Refused, TooOld };

// One followed runtime as listed for the person.
struct Shown {
  std::string id;  // the computer's name
  bool has_items = false;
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
  // Calls `method` of that runtime with `params`; the reply, or the failure worded for the
  // person.
  virtual Result<vok_core::json::Value> call(std::string_view method,
                                             vok_core::json::Value params) const = 0;
};

class Links {
 public:
  Links() = default;
  explicit Links(std::vector<std::shared_ptr<const Link>> links);

  // One per followed runtime, names ascending. A link whose items cannot be had shows as
  // without items.
  std::vector<Shown> shown() const;
  // The items of every followed runtime, by name ascending, each made this side's (above).
  // A link whose items cannot be had adds none; its failure is logged.
  std::vector<attention::Item> items() const;
  // The link named `id`; "{id} is not linked here" when none is.
  Result<std::shared_ptr<const Link>> get(std::string_view id) const;
  bool empty() const { return links_.empty(); }

 private:
  std::vector<std::shared_ptr<const Link>> links_;  // names ascending
};

}  // namespace vok_interact::links
