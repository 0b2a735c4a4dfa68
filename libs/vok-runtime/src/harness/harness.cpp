// The harness of one turn: the environment settings its caller reads, the tidying of its
// settings when it is made, and the accessors of its tokens.
#include "vok_runtime/harness/harness.hpp"

#include <utility>

#include "vok_core/text/unicode.hpp"
#include "vok_os/env.hpp"

namespace vok_runtime::harness {

namespace {

// Absent, empty and all-white-space texts count alike.
bool blank(const std::optional<std::string>& text) {
  return !text || vok_core::text::trim_white_space(*text).empty();
}

// Keeps the invocations `keep` accepts, in their order.
template <class Keep>
void keep_only(std::vector<vok_core::Invocation>& calls, Keep keep) {
  std::erase_if(calls, [&](const vok_core::Invocation& c) { return !keep(c); });
}

}  // namespace

// The fallback of 2 applies only when no value is read; an explicit 0 stays 0.
std::uint64_t preload_from(const vok_os::env::Vars& vars) {
  return vars.unsigned_var<std::uint64_t>("VOK_PRELOAD_ACTIONS").value_or(2);
}

// Only the exact text "0" turns the list off; unset, empty or "false" leaves it on.
bool ready_list_from(const vok_os::env::Vars& vars) {
  auto v = vars.get("VOK_READY_LIST");
  return !(v && *v == "0");
}

// The one place a turn's settings are tidied (the table in harness.hpp).
Harness::Harness(ModelRouter router, TurnSettings settings)
    : router_(std::move(router)), settings_(std::move(settings)) {
  // The parameter has been moved from by now, so the tidying must work on the member.
  auto& s = settings_;
  if (blank(s.conversation)) s.conversation.reset();
  if (blank(s.skills)) s.skills.reset();
  if (s.focus && s.focus->is_empty()) s.focus.reset();
  // Rules without refs are still kept when some were omitted, so that count is not lost.
  if (s.rules && s.rules->refs.empty() && s.rules->omitted == 0) s.rules.reset();
  // A change that did not end Ok is dropped here, whereas `cut_short` keeps changes of any status.
  keep_only(s.done_before, [](const vok_core::Invocation& c) {
    return c.risk == vok_core::action::RiskTier::Mutate &&
           c.status == vok_core::InvocationStatus::Ok;
  });
  keep_only(s.cut_short, [](const vok_core::Invocation& c) {
    return c.risk == vok_core::action::RiskTier::Mutate;
  });
}

// "fix it" with the path "src/a.cpp" gives "fix it src/a.cpp"; without a path the text comes back
// unchanged.
std::string TurnSettings::with_focus(std::string text) const {
  if (focus && focus->surface && focus->surface->path) {
    text += ' ';
    text += *focus->surface->path;
  }
  return text;
}

bool Harness::is_cancelled() const {
  const auto& s = settings_;
  return (s.cancel && s.cancel->is_cancelled()) || (s.stopping && s.stopping->is_cancelled());
}

// The turn's own cancel wins when both tokens are set. Cancelled is also the answer when neither
// is, so call this only once a stop is known.
events::HarnessEvent Harness::stopped_event() const {
  const bool own = settings_.cancel && settings_.cancel->is_cancelled();
  const bool stop = settings_.stopping && settings_.stopping->is_cancelled();
  if (!own && stop) return events::HarnessEvent{events::HarnessEvent::Interrupted{}};
  return events::HarnessEvent{events::HarnessEvent::Cancelled{}};
}

// With neither setting present the result is a token from `never`, so callers can pass it on
// without a null check.
vok_os::sync::CancelToken Harness::stop_token() const {
  const auto& cancel = settings_.cancel;
  const auto& stopping = settings_.stopping;
  if (cancel && stopping)
    return vok_os::sync::CancelToken::any_of({cancel->sync(), stopping->sync()});
  if (cancel) return cancel->sync();
  if (stopping) return stopping->sync();
  return vok_os::sync::CancelToken::never();
}

}  // namespace vok_runtime::harness
