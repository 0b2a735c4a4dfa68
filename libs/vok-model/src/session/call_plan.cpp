// Digests, token estimates and the call plan of a session lane. Membership in the lane's
// `seen` digests and known tool names is tested through hash sets built per call, so a plan
// costs time linear in the messages, tools and remembered digests.
#include "vok_model/session/call_plan.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/saturating.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/token_estimate.hpp"

namespace vok_model::session {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
// Digests are kept in lane records and compared on later calls, so changing either constant makes
// remembered messages look new.
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::uint64_t fnv1a_more(std::uint64_t h, std::string_view bytes) {
  for (const unsigned char c : bytes) {
    h ^= c;
    // Unsigned overflow wraps modulo 2^64, which the hash relies on.
    h *= kFnvPrime;
  }
  return h;
}

char role_letter(Role role) {
  switch (role) {
    case Role::System:
      return 's';
    case Role::User:
      return 'u';
    case Role::Assistant:
      return 'a';
    case Role::Tool:
      return 't';
  }
  // Reached only by a value outside the enum; it is digested as a user message.
  return 'u';
}

// Order counts: the same tools listed in another order are reported as a change.
bool same_names(std::span<const ToolDef> tools, std::span<const std::string> names) {
  return std::ranges::equal(tools, names, {}, &ToolDef::name);
}

// Copies of `tools` whose names `known` does not hold, in order.
std::vector<ToolDef> unknown_tools(std::span<const ToolDef> tools,
                                   const std::unordered_set<std::string_view>& known) {
  std::vector<ToolDef> out;
  for (const auto& t : tools)
    if (!known.contains(t.name)) out.push_back(t);
  return out;
}

}  // namespace

std::vector<std::string> tool_names(std::span<const ToolDef> tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& t : tools) names.push_back(t.name);
  return names;
}

std::uint32_t text_tokens(std::string_view text) {
  // Rounds up at four characters a token: 0 characters give 0, 5 give 2.
  const std::uint64_t q = (count_chars(text) + 3) / 4;
  return vok_core::saturate<std::uint32_t>(q);
}

std::uint64_t fnv1a(std::string_view bytes) {
  return fnv1a_more(kFnvOffset, bytes);
}

// Builds one key from role, call id, name, content and picture hashes. Messages equal in all of
// these share a digest, and plan_call then treats the later one as already sent.
std::uint64_t message_digest(const Message& m) {
  static constexpr std::string_view kSep = "\x01";
  std::string key;
  key.reserve(m.content.size() + 16 + 18 * m.pictures.size());
  key += role_letter(m.role);
  key += kSep;
  if (m.tool_call_id) key += *m.tool_call_id;
  // Separators keep neighbouring fields apart: id "ab" with name "c" would otherwise give the same
  // key as "a" with "bc". Absent fields still get theirs.
  key += kSep;
  if (m.name) key += *m.name;
  key += kSep;
  key += m.content;
  for (const auto& p : m.pictures) {
    key += kSep;
    fmt::format_to(std::back_inserter(key), "{:x}", fnv1a(p.bytes()));
  }
  return fnv1a(key);
}

std::uint32_t tool_tokens(const ToolDef& tool) {
  return vok_core::saturating_add(
      vok_core::saturating_add(text_tokens(tool.name), text_tokens(tool.description)),
      text_tokens(vok_core::json::dump(tool.parameters)));
}

// Adds 4 per message and a flat 1600 per picture, whatever its size. Ten characters with one
// picture cost 3 + 4 + 1600 = 1607.
std::uint32_t message_tokens(const Message& m) {
  std::uint32_t n = vok_core::saturating_add(text_tokens(m.content), 4);
  for (std::size_t i = 0; i < m.pictures.size(); ++i) n = vok_core::saturating_add(n, 1600);
  return n;
}

std::uint32_t prompt_tokens(std::string_view system, std::span<const Message> messages,
                            std::span<const ToolDef> tools) {
  std::uint32_t n = text_tokens(system);
  for (const auto& t : tools) n = vok_core::saturating_add(n, tool_tokens(t));
  for (const auto& m : messages) n = vok_core::saturating_add(n, message_tokens(m));
  return n;
}

// Prices only what a resume adds. The full list in `tools` is left out; its definitions count only
// through new_tools.
std::uint32_t Delta::tokens() const {
  std::uint32_t n = 0;
  if (system) n = vok_core::saturating_add(n, text_tokens(*system));
  if (tool_names) {
    std::string joined;
    for (std::size_t i = 0; i < tool_names->size(); ++i) {
      if (i) joined += ", ";
      joined += (*tool_names)[i];
    }
    n = vok_core::saturating_add(n, text_tokens(joined));
  }
  for (const auto& t : new_tools) n = vok_core::saturating_add(n, tool_tokens(t));
  for (const auto& m : messages) n = vok_core::saturating_add(n, message_tokens(m));
  return n;
}

// Decides between opening a vendor session and resuming the lane's. It changes nothing in the
// record; the caller writes the outcome back once the request has succeeded.
Plan plan_call(const SessionPolicy& policy, const LaneRecord& lane, std::string_view system,
               std::span<const Message> messages, std::span<const ToolDef> tools) {
  if (!policy.reuse) return Open{OpenReason::Disabled};
  // A lane that gave its session up reports why; one with no stored reason counts as a first open.
  if (!lane.vendor) return Open{lane.reopen.value_or(OpenReason::First)};
  if (lane.turns >= policy.max_turns) return Open{OpenReason::TurnLimit};

  const std::unordered_set<std::uint64_t> seen(lane.seen.begin(), lane.seen.end());
  Delta delta;
  // Assistant messages are never put in the delta, and ManagedSession::call leaves them out of
  // `seen` to match.
  for (const auto& m : messages)
    if (m.role != Role::Assistant && !seen.contains(message_digest(m))) delta.messages.push_back(m);
  if (delta.messages.empty()) return Open{OpenReason::NothingNew};

  // Holds views into the lane's strings, so the lane must stay unchanged while the set is in use.
  const std::unordered_set<std::string_view> known(lane.tools_known.begin(),
                                                   lane.tools_known.end());
  delta.new_tools = unknown_tools(tools, known);
  delta.tools.assign(tools.begin(), tools.end());
  if (fnv1a(system) != lane.system_digest) delta.system = std::string(system);
  // Names are sent whenever the active list differs, which also covers a tool that was dropped and
  // so adds nothing to new_tools.
  if (!same_names(tools, lane.tools_active)) delta.tool_names = tool_names(tools);

  // Exactly max_context still resumes: with a limit of 1000 and 900 in context, a delta of 100
  // fits and 101 opens anew.
  if (vok_core::saturating_add(lane.context_tokens, delta.tokens()) > policy.max_context)
    return Open{OpenReason::ContextFull};
  return Resume{std::move(delta)};
}

// The same comparison as in plan_call, but against the lane's base instead of its last call.
// Messages stay empty, since the caller passes them separately.
Delta open_update(std::string_view base_system, std::span<const ToolDef> base_tools,
                  std::string_view system, std::span<const ToolDef> tools) {
  std::unordered_set<std::string_view> known;
  for (const auto& t : base_tools) known.insert(t.name);
  Delta delta;
  delta.new_tools = unknown_tools(tools, known);
  delta.tools.assign(tools.begin(), tools.end());
  if (fnv1a(system) != fnv1a(base_system)) delta.system = std::string(system);
  const auto base_names = tool_names(base_tools);
  if (!same_names(tools, base_names)) delta.tool_names = tool_names(tools);
  return delta;
}

ModelSpec split_spec(std::string_view spec) {
  using vok_core::text::trim_white_space;
  // Only the first colon splits: "a : b:c" gives "a" and "b:c". "a:" gives an empty second part,
  // which differs from having none.
  const auto colon = spec.find(':');
  if (colon == std::string_view::npos) return {std::string(trim_white_space(spec)), std::nullopt};
  return {std::string(trim_white_space(spec.substr(0, colon))),
          std::string(trim_white_space(spec.substr(colon + 1)))};
}

}  // namespace vok_model::session
