// `distill`: from a finished call to its evidence card, trying the set's distillers, the
// built-in results known by action name, the common shapes, the whole output and the
// generic summary in that order; and the call digest with its canonical value text.
#include "vok_runtime/distill/distill.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "distill/output_reading.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_runtime/distill/summaries.hpp"

namespace vok_runtime::distill {

using vok_core::json::Value;

namespace {

constexpr float kFailedConfidence = 0.3F;

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// "[id] text" of one rule.
std::string rule_line(const Value& rule) {
  return fmt::format("[{}] {}", text_member(rule, "id"), text_member(rule, "text"));
}

// The results of the system's own rules and diagram actions. Only "rules.lookup" can give
// none (when its `rules` is not an array), so that the later steps try it.
std::optional<Distilled> distill_builtin(std::string_view action, const Value& out) {
  if (action == "rules.get") return Distilled{rule_line(out), {text_member(out, "id")}};
  if (action == "diagram.create") {
    return Distilled{
        fmt::format("stored {} diagram {} v{} ({} lines) as {}", text_member(out, "kind"),
                    quoted(text_member(out, "title")), count_member(out, "version", 1),
                    count_member(out, "lines", 0), text_member(out, "stored")),
        {}};
  }
  if (action == "rules.lookup") {
    const Value* rules = member(out, "rules");
    if (!rules || !rules->is_array()) return std::nullopt;
    if (rules->empty())
      return Distilled{"no bound rule matches " + quoted(text_member(out, "query")), {}};
    std::vector<std::string> lines;
    std::vector<std::string> ids;
    for (const auto& rule : *rules) {
      lines.push_back(rule_line(rule));
      ids.push_back(text_member(rule, "id"));
    }
    return Distilled{fmt::format("{} rules: {}", rules->size(), fmt::join(lines, " | ")),
                     std::move(ids)};
  }
  if (action == "diagram.read") {
    return Distilled{fmt::format("{} diagram {} v{}:\n{}", text_member(out, "kind"),
                                 quoted(text_member(out, "title")), count_member(out, "version", 1),
                                 shorten(text_member(out, "source"), 4000)),
                     {text_member(out, "artifact")}};
  }
  return std::nullopt;
}

Distilled summarise_ok(std::string_view action, const Value& output, const DistillerSet& set) {
  for (const auto& distiller : set.distillers)
    if (auto answer = distiller(action, output)) return std::move(*answer);
  if (auto answer = distill_builtin(action, output)) return std::move(*answer);
  if (set.common)
    if (auto answer = distill_common(action, output)) return std::move(*answer);
  if (set.whole_below > 0) {
    std::string whole = vok_core::json::dump(output);
    if (vok_model::estimate_tokens(whole) <= set.whole_below) return {std::move(whole), {}};
  }
  return generic_summary(output, set.inline_rows);
}

// Distillers are tools' code and outputs hold whatever the tools returned; the card is
// stored as a record, whose writer refuses ill-formed UTF-8.
std::string valid_text(std::string text) {
  if (vok_core::text::valid_utf8(text)) return text;
  return vok_core::text::lossy_utf8(text);
}

// Keys get the same replacement as the values' compact JSON (json::dump), so the digest is
// always valid text and the same for the same input.
void append_key(std::string& out, const std::string& key) {
  if (vok_core::text::valid_utf8(key))
    out += key;
  else
    out += vok_core::text::lossy_utf8(key);
}

void append_canonical(std::string& out, const Value& value) {
  if (value.is_object()) {
    std::vector<std::pair<const std::string*, const Value*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &*it);
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      append_key(out, *members[i].first);
      out += ':';
      append_canonical(out, *members[i].second);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      append_canonical(out, value[i]);
    }
    out += ']';
  } else {
    out += vok_core::json::dump(value);
  }
}

}  // namespace

vok_core::research::EvidenceCard distill(const vok_core::Invocation& invocation,
                                         const DistillerSet& set) {
  const bool ok = invocation.status == vok_core::InvocationStatus::Ok;
  Distilled result =
      ok ? summarise_ok(invocation.action, invocation.output, set)
         : Distilled{fmt::format("failed: {}", invocation.error.value_or("unknown error")), {}};
  for (auto& id : result.second) id = valid_text(std::move(id));
  auto card = vok_core::research::EvidenceCard::create(invocation.id, invocation.action, ok,
                                                       valid_text(std::move(result.first)))
                  .with_identifiers(std::move(result.second))
                  .with_produced(invocation.produced);
  card.confidence = ok ? 1.0F : kFailedConfidence;
  card.call_digest = call_digest(invocation.action, invocation.input);
  return card;
}

std::string canonical(const Value& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

std::string call_digest(std::string_view action, const Value& input) {
  return fmt::format("{}|{}", action, canonical(input));
}

}  // namespace vok_runtime::distill
