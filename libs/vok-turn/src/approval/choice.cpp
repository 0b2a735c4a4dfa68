// Approval titles and buttons (see choice.hpp). The title tests a cut-short call before a
// capability request, the buttons test the capability request first: a cut-short capability
// request is titled as cut short but offers the capability's own pair.
#include "vok_turn/approval/choice.hpp"

#include <fmt/format.h>

#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_runtime/approval/request.hpp"

namespace vok_turn::approval {

namespace {

namespace json = vok_core::json;
using vok_runtime::approval::ApprovalDecision;

// "hint" is left out when there is none, yet has no default: an object without it reads as
// no hint, while the array form must hold all three elements.
constexpr auto kChoice = json::record<Choice>(
    "struct Choice", json::field("label", &Choice::label),
    json::field("decision", &Choice::decision),
    json::Field<Choice, std::optional<std::string>>{
        .key = "hint", .member = &Choice::hint, .defaulted = false, .omit_empty = true});

constexpr std::string_view kCapabilityAction = "acquire_capability";
constexpr std::string_view kComputerClass = "computer";

// The first run of characters that are not white space, by Unicode's White_Space.
std::string first_word(std::string_view text) {
  const auto words = vok_core::text::split_white_space(text);
  return words.empty() ? std::string() : std::string(words.front());
}

Choice choice(std::string label, ApprovalDecision decision,
              std::optional<std::string> hint = std::nullopt) {
  return Choice{.label = std::move(label), .decision = decision, .hint = std::move(hint)};
}

}  // namespace

std::string approval_title(const ApprovalRequest& request) {
  if (request.cut_short) return "This was cut short and may already have happened. Do it again?";
  if (request.action == kCapabilityAction) {
    if (!request.agent) return "VOK needs this to finish:";
    return ::fmt::format("{} needs this to finish:", *request.agent);
  }
  const std::string_view what =
      request.grant_class == kComputerClass ? " use your computer" : std::string_view();
  if (!request.agent) return ::fmt::format("VOK wants to{}:", what);
  return ::fmt::format("{} wants to{}:", *request.agent, what);
}

std::optional<std::string> grant_scope(const ApprovalRequest& request) {
  const auto colon = request.grant_class.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view group = std::string_view(request.grant_class).substr(0, colon);
  if (group == "process.start") return "this command";
  return std::nullopt;
}

std::vector<Choice> approval_choices(const ApprovalRequest& request) {
  if (request.action == kCapabilityAction) {
    std::string word = first_word(request.preview);
    if (word.empty() || word.find('(') != std::string::npos) word = "Connect";
    return {choice(std::move(word), ApprovalDecision::AllowOnce),
            choice("Not now", ApprovalDecision::Deny)};
  }
  if (request.cut_short)
    return {choice("Skip", ApprovalDecision::Deny),
            choice("Do it again", ApprovalDecision::AllowOnce)};
  if (request.grant_class == kComputerClass)
    return {choice("Allow", ApprovalDecision::AllowOnce), choice("Deny", ApprovalDecision::Deny)};
  if (request.ask_each_time)
    return {choice("Allow once", ApprovalDecision::AllowOnce),
            choice("Deny", ApprovalDecision::Deny)};
  if (auto scope = grant_scope(request))
    return {
        choice("Allow once", ApprovalDecision::AllowOnce),
        choice(::fmt::format("Allow {} for this session", *scope), ApprovalDecision::AllowSession),
        choice(::fmt::format("Always allow {}", *scope), ApprovalDecision::AllowAlways),
        choice("Deny", ApprovalDecision::Deny)};
  return {choice("Allow once", ApprovalDecision::AllowOnce),
          choice("Allow for this session", ApprovalDecision::AllowSession,
                 ::fmt::format("don't ask again for `{}`", request.grant_class)),
          choice("Always in this project", ApprovalDecision::AllowAlways,
                 "until you remove it in /grants"),
          choice("Deny", ApprovalDecision::Deny)};
}

VOK_JSON_CODEC_FROM(Choice, kChoice)

}  // namespace vok_turn::approval
