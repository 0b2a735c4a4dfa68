// The decisions of a group chat; see groups.hpp.
#include "vok_interact/groups/groups.hpp"

#include <algorithm>
#include <ranges>

#include <fmt/format.h>

#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_interact::groups {

namespace {

namespace json = vok_core::json;
namespace text = vok_core::text;

// A member is `vok_orchestrate::group::Member`, whose codec the orchestrator defines.
constexpr auto kGroupMessage = json::record<GroupMessage>(
    "struct GroupMessage", json::field("id", &GroupMessage::id),
    json::field("group", &GroupMessage::group), json::field("from", &GroupMessage::from),
    json::field("text", &GroupMessage::text), json::field("at_ms", &GroupMessage::at_ms),
    json::field("failed", &GroupMessage::failed).optional());

// These words are the JSON form of By for reading and writing alike, so a renamed word no longer
// matches data that holds the old one.
constexpr auto kBy = json::vocabulary<By>({
    {"mention", By::Mention},
    {"single", By::Single},
    {"router", By::Router},
    {"fallback", By::Fallback},
});

// Only the last six messages go to the router. A brief obeys the next two limits together: at most
// 20 messages, then at most 6000 characters.
constexpr std::size_t kRouterMessages = 6;
constexpr std::size_t kBriefMessages = 20;
constexpr std::size_t kBriefChars = 6000;

// from_router searches the answer for bare names, so any member name in it counts as a choice;
// asking for names only keeps explanations from adding members.
constexpr std::string_view kRouterInstructions =
    "You route a message in a group chat to the members who should answer. Answer with the "
    "member names only, separated by commas. Pick one member unless several are needed.";

// A text as its characters, each with its full lower-case mapping beside it.
struct Chars {
  // Both vectors have one entry per character, so an index means the same place in each. Lowering
  // character by character keeps that true even where a lower-case form is longer: a dotted
  // capital İ may become two code points, yet fills one entry of lower.
  std::vector<char32_t> c;
  std::vector<std::string> lower;

  explicit Chars(std::string_view s) {
    // next_scalar moves i past the character it reads, which is why the loop has no step of its
    // own.
    for (std::size_t i = 0; i < s.size();) {
      const char32_t ch = text::next_scalar(s, i);
      c.push_back(ch);
      if (ch < 0x80) {
        const char a = static_cast<char>(ch);
        lower.emplace_back(1, a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a);
      } else {
        std::string one;
        text::append_utf8(one, ch);
        lower.push_back(text::to_lower(one));
      }
    }
  }
  std::size_t size() const { return c.size(); }
};

// Hyphen and underscore belong to a name, so "@dev" is not found inside "@dev-ops".
bool name_char(char32_t c) {
  return text::is_alphanumeric(c) || c == U'-' || c == U'_';
}

// The length of `key` when it matches `at` at position s and ends there as a word; else 0.
std::size_t match_at(const Chars& at, std::size_t s, const Chars& key) {
  const std::size_t k = key.size();
  // An empty name would otherwise match everywhere. The length test also keeps the loop below
  // within bounds.
  if (k == 0 || s + k > at.size()) return 0;
  for (std::size_t j = 0; j < k; ++j)
    if (at.lower[s + j] != key.lower[j]) return 0;
  if (s + k < at.size() && name_char(at.c[s + k])) return 0;
  return k;
}

// The last `n` characters of `s`.
std::string_view last_chars(std::string_view s, std::size_t n) {
  // Walks back over the bytes and counts those that are not UTF-8 continuation bytes, so the cut
  // falls in front of a whole character. For "aé" (61 C3 A9) and n = 1, A9 is passed over, C3 is
  // counted, and "é" is returned.
  std::size_t pos = s.size();
  std::size_t seen = 0;
  while (pos > 0 && seen < n) {
    --pos;
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) ++seen;
  }
  return s.substr(pos);
}

// A message without a sender is the person's. A sender who is not among the candidates is shown by
// agent name, as no display name is at hand.
std::string speaker(std::span<const Candidate> candidates, const GroupMessage& m) {
  if (!m.from) return "Person";
  for (const Candidate& c : candidates)
    if (c.is(*m.from)) return c.name;
  return m.from->agent;
}

}  // namespace

VOK_JSON_CODEC_FROM(GroupMessage, kGroupMessage)
VOK_JSON_CODEC_FROM(By, kBy)

std::atomic<std::uint64_t> SEQ{0};

// Ids compare as text, which gives time order for ids of one prefix made by sortable_id; messages
// with equal ids keep their relative order.
void sort_messages(std::vector<GroupMessage>& messages) {
  std::ranges::stable_sort(messages, {}, &GroupMessage::id);
}

// Zero padding makes text order follow number order: prefix "m", time 1700000000000 and counter 7
// give "m1700000000000-000007". The counter separates ids made in the same millisecond, and the
// modulo holds it to six digits.
std::string sortable_id(std::string_view prefix, std::uint64_t at_ms) {
  const std::uint64_t n = SEQ.fetch_add(1) % 1'000'000;
  return fmt::format("{}{:013}-{:06}", prefix, at_ms, n);
}

// Scans once from left to right and takes the longest name that fits at each possible start.
// Members come back in order of first mention, each once.
std::vector<Member> named(std::string_view t, std::span<const Candidate> candidates,
                          Naming naming) {
  const Chars at(t);
  std::vector<std::pair<Chars, Chars>> keys;  // each candidate's agent name and display name
  keys.reserve(candidates.size());
  for (const Candidate& c : candidates) keys.emplace_back(Chars(c.agent), Chars(c.name));

  std::vector<Member> out;
  std::size_t i = 0;
  while (i < at.size()) {
    std::size_t s = i;
    if (naming == Naming::AtSign) {
      // An @ right after a letter or digit is part of a word, so "a@bob" mentions nobody.
      if (at.c[i] != U'@' || (i > 0 && text::is_alphanumeric(at.c[i - 1]))) {
        ++i;
        continue;
      }
      s = i + 1;
    } else if (i > 0 && name_char(at.c[i - 1])) {
      ++i;
      continue;
    }
    std::size_t best = 0;
    const Candidate* who = nullptr;
    for (std::size_t n = 0; n < candidates.size(); ++n) {
      for (const Chars* key : {&keys[n].first, &keys[n].second}) {
        const std::size_t k = match_at(at, s, *key);
        // The longest name wins, so "@Ann Lee" picks "Ann Lee" over "Ann" whatever their order.
        // With equal lengths the earlier candidate stays.
        if (k > best) {
          best = k;
          who = &candidates[n];
        }
      }
    }
    if (!who) {
      ++i;
      continue;
    }
    Member m = who->member();
    if (std::ranges::find(out, m) == out.end()) out.push_back(std::move(m));
    // Continues behind the whole name, so a shorter name inside it is not found as well.
    i = s + best;
  }
  return out;
}

// Settles what needs no model: explicit mentions first, then a lone candidate. No value means the
// choice is still open, including when there are no candidates.
std::optional<Routed> route(std::string_view t, std::span<const Candidate> candidates) {
  std::vector<Member> members = named(t, candidates, Naming::AtSign);
  if (!members.empty()) return Routed{std::move(members), By::Mention};
  if (candidates.size() == 1) return Routed{{candidates.front().member()}, By::Single};
  return std::nullopt;
}

RouterPrompt router_prompt(std::span<const Candidate> candidates,
                           std::span<const GroupMessage> messages) {
  std::string request = "Members:\n";
  for (const Candidate& c : candidates)
    request += fmt::format("- {}: {}\n", c.name, clip(c.role.empty() ? "no role given" : c.role));
  request += "\nRecent messages:\n";
  // The sizes are unsigned, so the comparison must come before the subtraction. Ten messages start
  // at index 4.
  const std::size_t from =
      messages.size() > kRouterMessages ? messages.size() - kRouterMessages : 0;
  for (const GroupMessage& m : messages.subspan(from))
    request += fmt::format("{}: {}\n", speaker(candidates, m), clip(m.text));
  request += "\nWho answers the last message?";
  return RouterPrompt{std::string(kRouterInstructions), std::move(request)};
}

Routed from_router(std::string_view answer, std::span<const Candidate> candidates,
                   const std::optional<Member>& last) {
  std::vector<Member> members = named(answer, candidates, Naming::Bare);
  if (!members.empty()) return Routed{std::move(members), By::Router};
  // Must come before the uses of front() below, which needs at least one candidate.
  if (candidates.empty()) return Routed{{}, By::Fallback};
  // An answer that names nobody goes to the last member if still a candidate, else to the first
  // candidate.
  if (last && std::ranges::any_of(candidates, [&](const Candidate& c) { return c.is(*last); }))
    return Routed{{*last}, By::Fallback};
  return Routed{{candidates.front().member()}, By::Fallback};
}

std::vector<Member> hand_on(std::string_view t, std::span<const Candidate> candidates,
                            const Member& writer) {
  std::vector<Member> out = named(t, candidates, Naming::AtSign);
  // A member who mentions itself must not be handed its own message.
  std::erase(out, writer);
  return out;
}

std::string brief(std::span<const Candidate> candidates, std::span<const GroupMessage> messages,
                  const Member& me, std::optional<std::string_view> cursor) {
  std::vector<const GroupMessage*> unseen;
  for (const GroupMessage& m : messages) {
    // The cursor is the id of a message already seen. The comparison is by text, so ids must sort
    // in message order.
    if (cursor && !(std::string_view(m.id) > *cursor)) continue;
    if (m.from == me || m.failed) continue;
    unseen.push_back(&m);
  }
  if (unseen.empty()) return {};
  // The oldest go first when there are too many: of 25, the first 5 are dropped.
  if (unseen.size() > kBriefMessages)
    unseen.erase(unseen.begin(), unseen.end() - static_cast<std::ptrdiff_t>(kBriefMessages));

  std::vector<std::string> kept;  // newest first
  std::size_t used = 0;
  for (const GroupMessage* m : std::views::reverse(unseen)) {
    std::string line = fmt::format("{}: {}", speaker(candidates, *m), m->text);
    // The extra one pays for the newline that joins the lines.
    const std::size_t cost = text::scalar_count(line) + 1;
    // Stops at the first line that does not fit instead of trying older, shorter ones, so the
    // brief has no gap in the middle.
    if (used + cost > kBriefChars) break;
    used += cost;
    kept.push_back(std::move(line));
  }
  // Reached when the newest line alone is over the limit. Its end is kept, so the speaker's name
  // at its start may be cut off.
  if (kept.empty()) {
    const std::string newest =
        fmt::format("{}: {}", speaker(candidates, *unseen.back()), unseen.back()->text);
    return std::string(last_chars(newest, kBriefChars));
  }
  std::string out;
  for (const std::string& line : std::views::reverse(kept)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string context(std::span<const Candidate> candidates, const Member& me) {
  std::string out = "You are in a group chat with:\n";
  for (const Candidate& c : candidates) {
    out += "- " + c.name;
    if (c.is(me)) out += " (you)";
    if (!c.role.empty()) out += ": " + clip(c.role);
    out += '\n';
  }
  out +=
      "\nThe objective holds the messages you have not seen yet. Reply to the group only. To "
      "bring another member in, write @Name.";
  return out;
}

}  // namespace vok_interact::groups
