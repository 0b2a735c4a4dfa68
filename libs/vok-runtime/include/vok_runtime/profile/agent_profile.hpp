// vok_runtime::profile::AgentProfile: what kind of agent a turn runs. Its built-in prompts,
// the capability catalog it reasons with, the distillers that turn its tool results into
// evidence, the actions loaded from a turn's first step, the words that keep a short request
// from counting as trivial, the mapper of undeclared capabilities, and three optional
// services: outside knowledge, capability acquisition and a classifier of approvals.
//
// A profile is made once by the code that assembles an agent and then only read: turns hold
// it by shared reference and never change it. A copy has its own prompts, catalog, core
// actions, markers and distiller list; the distillers, the mapper, the classifier and the
// two services are shared functions and objects, so the copy shares them.
//
// `defaults()` (and so a builder's profile) reads VOK_WHOLE_RESULT_TOKENS when it is made,
// never when a turn runs; `AgentProfile{}` is the same profile with the whole-result rule off.
// The facade's builder gives the profile it holds the VOK_WHOLE_RESULT_TOKENS it read when the
// profile set no threshold of its own, and its VOK_INLINE_ROWS. Nothing here checks or fails:
// repeated or unknown core actions, empty prompts and an empty catalog are taken as they come and
// show their effect where they are used.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_runtime/capability/capmap.hpp"
#include "vok_runtime/distill/distiller.hpp"
#include "vok_runtime/profile/knowledge.hpp"
#include "vok_runtime/profile/prompts.hpp"

namespace vok_runtime::acquire {
class AcquisitionProvider;
}  // namespace vok_runtime::acquire

namespace vok_runtime::profile {

// The nine markers of the default profile, in order. " and " and " then " carry one blank on
// each side so that they match whole words between blanks; no other entry has a blank at
// either end.
std::vector<std::string> default_markers();

class AgentProfileBuilder;

struct AgentProfile {
  // The approval class of a call (action name, input).
  using ApprovalClassifier =
      std::function<std::string(std::string_view action, const vok_core::json::Value& input)>;

  Prompts prompts = Prompts::defaults();
  // Empty: the system prompt lists tools instead of capabilities.
  vok_core::action::CapabilityCatalog capabilities{};
  distill::DistillerSet distillers{};
  // Loaded from the first step of every turn, in order; repeats and unknown names are kept
  // here and dropped when a turn loads them.
  std::vector<std::string> core_actions{};
  std::vector<std::string> markers = default_markers();
  // Capabilities of actions that declare none.
  capability::Mapper capability_map = capability::declared_only();
  std::shared_ptr<KnowledgeProvider> knowledge{};
  std::shared_ptr<acquire::AcquisitionProvider> acquisition{};
  ApprovalClassifier approval_classifier{};

  // The default profile: the built-in prompts, an empty catalog, `DistillerSet::defaults()`,
  // no core actions, the default markers, the declared-only mapper and none of the optional
  // services.
  static AgentProfile defaults();
  // A builder holding the default profile.
  static AgentProfileBuilder builder();

  // The class of a call whose action has no grant key or whose key gives no class: the
  // classifier's answer when the profile has one, otherwise the action name itself.
  std::string approval_class(std::string_view action, const vok_core::json::Value& input) const {
    if (approval_classifier) return approval_classifier(action, input);
    return std::string(action);
  }
};

// Replaces parts of a profile step by step; each step takes the builder and returns it, so
// steps chain. `build` yields the profile as built, unchecked.
class AgentProfileBuilder {
 public:
  explicit AgentProfileBuilder(AgentProfile profile) : profile_(std::move(profile)) {}

  // `core_actions` replaced by these names, in order, as owned texts.
  template <std::ranges::input_range Names>
  requires std::constructible_from<std::string, std::ranges::range_reference_t<Names>>
      AgentProfileBuilder core_actions(Names&& names) && {
    std::vector<std::string> owned;
    for (auto&& name : names) owned.emplace_back(name);
    profile_.core_actions = std::move(owned);
    return std::move(*this);
  }
  AgentProfileBuilder core_actions(std::initializer_list<std::string_view> names) && {
    return std::move(*this).core_actions(std::vector<std::string_view>(names));
  }
  // The distiller set replaced; the old one is dropped.
  AgentProfileBuilder distillers(distill::DistillerSet set) && {
    profile_.distillers = std::move(set);
    return std::move(*this);
  }
  // All four prompts replaced at once.
  AgentProfileBuilder prompts(Prompts prompts) && {
    profile_.prompts = std::move(prompts);
    return std::move(*this);
  }

  AgentProfile build() && { return std::move(profile_); }

 private:
  AgentProfile profile_;
};

}  // namespace vok_runtime::profile
