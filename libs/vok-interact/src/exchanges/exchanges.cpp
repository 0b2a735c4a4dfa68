// The exchange views; see exchanges.hpp.
#include "vok_interact/exchanges/exchanges.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_interact/exchanges/exchange_records.hpp"

namespace vok_interact::exchanges {

namespace {

namespace json = vok_core::json;

template <class T>
void add_once(std::vector<T>& list, const T& value) {
  // Keeps the order in which values were first met, which later becomes the order of the names in
  // a line.
  if (std::ranges::find(list, value) == list.end()) list.push_back(value);
}

// "A", "A and B", "A, B and C": agent parts with their separators.
void agent_list(std::vector<Part>& out, std::span<const std::size_t> agents) {
  for (std::size_t j = 0; j < agents.size(); ++j) {
    // Only the last separator is " and ", so three agents give ", " and then " and ".
    if (j > 0) out.push_back(Part::words(j + 1 == agents.size() ? " and " : ", "));
    out.push_back(Part::agent(agents[j]));
  }
}

// `UnknownAgent` for a, else for b, when it is not a known agent.
vok_orchestrate::Status both_known(const KnownAgents& known, std::string_view a,
                                   std::string_view b) {
  using vok_orchestrate::OrchError;
  // Checks a before b, so when both are unknown the error names a.
  for (std::string_view name : {a, b})
    if (!known.contains(std::string(name)))
      return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(name)}));
  return {};
}

void reply_missing(std::vector<Part>& out, std::span<const std::size_t> failed) {
  out.push_back(Part::words("Reply from "));
  agent_list(out, failed);
  out.push_back(Part::words(" did not arrive"));
}

}  // namespace

VOK_JSON_CODEC_FROM(Who, records::kWho)
VOK_JSON_CODEC_FROM(Part, records::kPart)
VOK_JSON_CODEC_FROM(Line, records::kLine)
VOK_JSON_CODEC_FROM(Message, records::kMessage)
VOK_JSON_CODEC_FROM(Talk, records::kTalk)

Who who(const KnownAgents& known, std::string_view agent) {
  // Starts from the id as the name, which stays when the agent is unknown or its title is blank.
  Who out{.agent = std::string(agent), .name = std::string(agent), .look = {}, .failed = false};
  if (auto it = known.find(std::string(agent)); it != known.end()) {
    const std::string_view title = vok_core::text::trim_white_space(it->second.title);
    if (!title.empty()) out.name = std::string(title);
    out.look = it->second.look;
  }
  return out;
}

std::vector<Turn> group(std::span<const Said> said) {
  std::vector<Turn> turns;
  for (const Said& s : said) {
    // Finds the turn by its task, so messages of one task are joined even when others lie between
    // them. Tasks A, B, A at 10, 12 and 20 give A with count 2, first 10 and last 20, then B.
    auto it = std::ranges::find(turns, s.task, &Turn::turn);
    if (it == turns.end()) {
      turns.push_back(
          Turn{.turn = s.task, .with = {}, .failed = {}, .count = 0, .last = 0, .first = s.at_ms});
      it = std::prev(turns.end());
    }
    // An agent written to twice appears once in `with`, though `count` rises for each message.
    add_once(it->with, s.to);
    if (s.failed) add_once(it->failed, s.to);
    ++it->count;
    it->last = std::max(it->last, s.at_ms);
  }
  // `first` is the time of the first message met for the task, not the smallest one. Turns with
  // equal times keep the order in which they were met.
  std::ranges::stable_sort(turns, {}, &Turn::first);
  return turns;
}

std::vector<Part> words(std::uint64_t count, std::span<const std::size_t> agents,
                        std::span<const std::size_t> failed) {
  std::vector<Part> out;
  // When no reply arrived at all, the failure is the whole sentence. Comparing sizes is enough
  // because lines() builds `failed` as a part of `agents`.
  if (!failed.empty() && failed.size() == agents.size()) {
    reply_missing(out, failed);
    return out;
  }
  const std::size_t n = agents.size();
  // The count shows only with a single agent: one message gives "Messaged A", five give "5
  // messages with A". With more agents the names matter and the count is left out.
  if (n == 1 && count <= 1) {
    out.push_back(Part::words("Messaged "));
    out.push_back(Part::agent(agents[0]));
  } else if (n == 1) {
    out.push_back(Part::words(fmt::format("{} messages with ", count)));
    out.push_back(Part::agent(agents[0]));
  } else if (n == 2 || n == 3) {
    out.push_back(Part::words("Messaged "));
    agent_list(out, agents);
  } else if (n >= 4) {
    // Names two agents and counts the rest: with five, "Messaged A, B and 3 more".
    out.push_back(Part::words("Messaged "));
    out.push_back(Part::agent(agents[0]));
    out.push_back(Part::words(", "));
    out.push_back(Part::agent(agents[1]));
    out.push_back(Part::words(fmt::format(" and {} more", n - 2)));
  } else {
    out.push_back(Part::words("Messaged "));
  }
  if (!failed.empty()) {
    // Some replies came and some did not, so the failure follows as a second sentence: "Messaged A
    // and B. Reply from B did not arrive".
    out.push_back(Part::words(". "));
    reply_missing(out, failed);
  }
  return out;
}

std::string label(std::span<const Part> parts, std::span<const Who> with) {
  std::string out;
  for (const Part& p : parts) {
    if (p.text) out += *p.text;
    // An index outside `with` adds nothing, so parts and names that do not fit together give a
    // shorter label, not a read past the end.
    if (p.with && *p.with < with.size()) out += with[*p.with].name;
  }
  return out;
}

std::vector<Line> lines(const KnownAgents& known, std::span<const Said> said,
                        std::string_view agent, std::optional<std::string_view> session) {
  if (session) {
    auto it = known.find(std::string(agent));
    // Messages of the agent's own main session carry no thread. When that session is asked for, it
    // is reset so that the test below picks the messages without a thread.
    if (it != known.end() && it->second.session && *it->second.session == *session) session.reset();
  }
  std::vector<Said> kept;
  for (const Said& s : said) {
    if (s.from != agent) continue;
    // With a session left, a message must have that very thread; without one, it must have none.
    const bool same = session ? s.thread && *s.thread == *session : !s.thread;
    if (same) kept.push_back(s);
  }

  std::vector<Line> out;
  for (const Turn& t : group(kept)) {
    Line line{.turn = t.turn,
              .with = {},
              .count = t.count,
              .last_ms = t.last,
              .failed = !t.failed.empty(),
              .label = {},
              .parts = {}};
    std::vector<std::size_t> all;
    std::vector<std::size_t> failed;
    for (const std::string& name : t.with) {
      Who w = who(known, name);
      w.failed = std::ranges::find(t.failed, name) != t.failed.end();
      // The index is taken before the push, so it is the place `w` is about to get. For A and B
      // where B failed, `all` becomes 0, 1 and `failed` becomes 1.
      if (w.failed) failed.push_back(line.with.size());
      all.push_back(line.with.size());
      line.with.push_back(std::move(w));
    }
    line.parts = words(t.count, all, failed);
    // Made from the finished parts and names, so the plain label and the parts say the same.
    line.label = label(line.parts, line.with);
    out.push_back(std::move(line));
  }
  return out;
}

vok_orchestrate::Result<Talk> talk(const KnownAgents& known, std::span<const Said> said,
                                   std::string_view a, std::string_view b) {
  VOK_TRY(both_known(known, a, b));
  Talk out{.with = {who(known, a), who(known, b)}, .messages = {}};
  for (const Said& s : said) {
    // Takes both directions between the two agents and leaves out what either said to others.
    if (!((s.from == a && s.to == b) || (s.from == b && s.to == a))) continue;
    out.messages.push_back(
        Message{.author = s.author,
                .text = std::string(vok_core::text::first_chars(s.text, kTalkTextChars)),
                .at_ms = s.at_ms,
                .work = s.work,
                .failed = s.failed,
                .pending = s.pending});
  }
  // Removes from the front, so the last kTalkMessages in the order of `said` remain. With three
  // too many, the first three go.
  if (out.messages.size() > kTalkMessages)
    out.messages.erase(out.messages.begin(),
                       out.messages.end() - static_cast<std::ptrdiff_t>(kTalkMessages));
  return out;
}

vok_orchestrate::Result<std::vector<Line>> lines(const vok_store::Store& store,
                                                 std::string_view project, std::string_view agent,
                                                 std::optional<std::string_view> session) {
  // An unknown agent is no error here, unlike in talk(): it is simply matched against the senders.
  const KnownAgents known = VOK_TRY(vok_orchestrate::exchange::known(store, project));
  const std::vector<Said> said = VOK_TRY(vok_orchestrate::exchange::said(store, project));
  return lines(known, said, agent, session);
}

vok_orchestrate::Result<Talk> talk(const vok_store::Store& store, std::string_view project,
                                   std::string_view a, std::string_view b) {
  const KnownAgents known = VOK_TRY(vok_orchestrate::exchange::known(store, project));
  // Checked before the messages are read, so an unknown name fails without that second read of the
  // store.
  VOK_TRY(both_known(known, a, b));
  const std::vector<Said> said = VOK_TRY(vok_orchestrate::exchange::said(store, project));
  return talk(known, said, a, b);
}

}  // namespace vok_interact::exchanges
