// Views of what the agents of a project said to one another, computed on request from the
// orchestrator's exchange listing (`vok_orchestrate::exchange::known` and `said`); nothing is
// stored:
//
//   - `lines`: one `Line` for each turn of an agent in which it addressed other agents, with
//     the agents addressed, how many lines passed, when, whether replies failed, and a
//     sentence such as "Messaged Alice and Bob. Reply from Bob did not arrive", as text and
//     as parts that point at the agents;
//   - `talk`: every line between two agents, oldest first: the newest 200, each text cut to
//     2000 characters.
//
// The operations hold no state and may run on any thread; they only read the store. They
// return the listing's errors unchanged and never a partial view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/exchange/exchange.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_interact::exchanges {

using Known = vok_orchestrate::exchange::Known;
using Said = vok_orchestrate::exchange::Said;
using KnownAgents = std::map<std::string, Known>;

// The most messages a talk holds, and the most characters of each.
inline constexpr std::size_t kTalkMessages = 200;
inline constexpr std::size_t kTalkTextChars = 2000;

// An agent as a view shows it. JSON: agent, name, look (when not empty), failed (when true).
struct Who {
  std::string agent;
  std::string name;  // the trimmed title, or the agent name when the title is blank
  std::string look;
  bool failed = false;  // its reply did not arrive
  friend bool operator==(const Who&, const Who&) = default;
};
VOK_JSON_CODEC(Who);

// A piece of a sentence: a text, or the position of an agent in the line's `with`. JSON: the
// one member {"text": "..."} or {"with": n}.
struct Part {
  std::optional<std::string> text;
  std::optional<std::uint64_t> with;

  static Part words(std::string t) { return Part{std::move(t), std::nullopt}; }
  static Part agent(std::uint64_t i) { return Part{std::nullopt, i}; }
  friend bool operator==(const Part&, const Part&) = default;
};
VOK_JSON_CODEC(Part);

// One turn of an agent's exchanges. JSON: every member, in this order.
struct Line {
  std::string turn;
  std::vector<Who> with;  // in order of first contact
  std::uint64_t count = 0;
  std::uint64_t last_ms = 0;
  bool failed = false;
  std::string label;
  std::vector<Part> parts;
  friend bool operator==(const Line&, const Line&) = default;
};
VOK_JSON_CODEC(Line);

// One line of a talk. JSON: author, text, at_ms, work (when present), failed and pending
// (when true).
struct Message {
  std::string author;
  std::string text;
  std::uint64_t at_ms = 0;
  std::optional<std::string> work;
  bool failed = false;
  bool pending = false;
  friend bool operator==(const Message&, const Message&) = default;
};
VOK_JSON_CODEC(Message);

// The talk between agents a and b: `with` holds who(a), then who(b).
struct Talk {
  std::vector<Who> with;
  std::vector<Message> messages;
  friend bool operator==(const Talk&, const Talk&) = default;
};
VOK_JSON_CODEC(Talk);

// A turn while lines are grouped.
struct Turn {
  std::string turn;
  std::vector<std::string> with;    // agents addressed, no repeats, in order of first contact
  std::vector<std::string> failed;  // agents whose reply failed, no repeats
  std::uint64_t count = 0;
  std::uint64_t last = 0;   // the latest at_ms
  std::uint64_t first = 0;  // at_ms of the line that opened the turn
  friend bool operator==(const Turn&, const Turn&) = default;
};

// The lines of a project (in the listing's time order) of the agent `agent` in `session`
// (none: its own), from the listing of the whole project.
std::vector<Line> lines(const KnownAgents& known, std::span<const Said> said,
                        std::string_view agent, std::optional<std::string_view> session);
// The talk between a and b from the listing; `UnknownAgent` for the first of a and b that is
// not a known agent.
vok_orchestrate::Result<Talk> talk(const KnownAgents& known, std::span<const Said> said,
                                   std::string_view a, std::string_view b);

// The same views over the project's records in the store. An unknown agent or session is no
// error for `lines`: nothing matches.
vok_orchestrate::Result<std::vector<Line>> lines(const vok_store::Store& store,
                                                 std::string_view project, std::string_view agent,
                                                 std::optional<std::string_view> session);
vok_orchestrate::Result<Talk> talk(const vok_store::Store& store, std::string_view project,
                                   std::string_view a, std::string_view b);

// The steps of `lines`: the lines grouped into turns ordered by their first line;
Who who(const KnownAgents& known, std::string_view agent);
std::vector<Turn> group(std::span<const Said> said);
// the sentence of a turn of `count` lines to the agents at positions `agents` of which those
// at `failed` did not reply;
std::vector<Part> words(std::uint64_t count, std::span<const std::size_t> agents,
                        std::span<const std::size_t> failed);
// and its plain text, each agent part as the `name` of that `Who` (nothing when out of range).
std::string label(std::span<const Part> parts, std::span<const Who> with);

}  // namespace vok_interact::exchanges
