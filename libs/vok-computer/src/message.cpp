// The message road of the computer tool: `computer.draft` places a text into the composer of
// one proven conversation under a durable hazard record, `computer.send` submits exactly that
// draft and proves the new message, `computer.cancel` erases it and proves the composer empty.
#include "vok_computer/computer.hpp"

#include "computer/blocking.hpp"
#include "shared.hpp"

#include <unistd.h>

#include <exception>
#include <thread>

#include "vok_core/json/value.hpp"

namespace vok_computer {

using detail::in_front;
using detail::kTakenBack;

namespace {

using MessageJson = vok_core::json::Value;
using vok_tools::ActionOutput;
using vok_tools::AdapterError;

AdapterError message_tool(std::string text) {
  return AdapterError(AdapterError::Tool{std::move(text)});
}

// An unknown frame stays in the output as an explicit null, so the key is there either way.
MessageJson frame_or_null(const std::optional<Frame>& f) {
  return f ? to_json(*f) : MessageJson(nullptr);
}

// Compares only where the message lives. Focus, composer text and fingerprints may differ between
// two contexts of the same place, so callers test those themselves.
bool same_place(const MessageContext& a, const MessageContext& b) {
  return a.window == b.window && a.conversation_identifier == b.conversation_identifier &&
         a.composer_identifier == b.composer_identifier;
}

}  // namespace

// Reads the app again instead of reusing an earlier look; the draft, send and cancel steps call it
// after each change they need to prove.
vok_tools::Result<Look> Computer::fresh_look(const std::string& app,
                                             const vok_os::sync::CancelToken& cancel) {
  return blocking<Look>([&](Screen& s) { return s.look(app); }, cancel);
}

// Turns an element number from the caller into the element and its control. The number alone is
// not enough: the caller must also give the name, so a number from an outdated look that now
// points at something else is refused.
vok_tools::Result<std::pair<Element, std::shared_ptr<Control>>> Computer::input_element(
    std::string_view action, const Look& look, std::string_view number_key,
    std::string_view name_key, const vok_tools::Value& input) {
  auto it = input.find(std::string(number_key));
  // Accepts a signed integer as long as it is not negative; -1, 2.5 and "2" are refused here,
  // before the unsigned conversion.
  const bool whole =
      it != input.end() &&
      (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0));
  if (!whole)
    return std::unexpected(
        AdapterError::bad_input(action, "`" + std::string(number_key) + "` is an element number"));
  const std::uint64_t n = it->get<std::uint64_t>();
  // Numbers start at 1, so 0 must be refused before `n - 1` wraps around. Both lists are checked
  // because both are indexed: with three elements and two controls, 3 is refused.
  if (n < 1 || n > look.elements.size() || n > look.controls.size())
    return std::unexpected(
        AdapterError::bad_input(action, "no element [" + std::to_string(n) + "] in " + look.app));
  const Element& e = look.elements[n - 1];
  auto given = input.find(std::string(name_key));
  // A missing or non-string name is compared as an empty string instead of skipping the
  // comparison.
  const std::string name =
      given != input.end() && given->is_string() ? given->get<std::string>() : std::string();
  if (!same_name(e.name, name))
    return std::unexpected(
        AdapterError::bad_input(action, "element [" + std::to_string(n) + "] is \u201c" + e.name +
                                            "\u201d, not \u201c" + name + "\u201d; look again"));
  // The pair holds its own copy of the element and a share of the control, so it does not depend
  // on `look` staying alive.
  return std::pair{e, look.controls[n - 1]};
}

// Asks the evidence provider which conversation and composer the look shows. A provider that fails
// is a tool error, while one that answers with no context is bad input, because the app does not
// show enough to work with. No expected identifiers are passed, so callers compare the returned
// place themselves.
vok_tools::Result<MessageContext> Computer::message_context(std::string_view action,
                                                            const Look& look,
                                                            const std::string& recipient,
                                                            const std::string& text) {
  MessageEvidence* evidence = service_->safety().evidence();
  if (evidence == nullptr)
    return std::unexpected(
        AdapterError::bad_input(action, "this app has no message evidence provider"));
  auto context = evidence->context(look, recipient, text, std::nullopt);
  if (!context) return std::unexpected(message_tool(std::move(context.error())));
  if (!*context)
    return std::unexpected(AdapterError::bad_input(
        action,
        look.app + " does not expose enough evidence to prove the conversation and message"));
  return std::move(**context);
}

// Builds the answer for a send whose outcome is unknown. It is a normal output and not an error,
// and it carries the effect both in the JSON and as an `ExternalEffect` with retry forbidden, so
// both say the same thing.
ActionOutput Computer::unconfirmed_output(const std::string& app, const std::string& recipient,
                                          const std::string& effect_id, std::optional<Frame> target,
                                          std::optional<std::string> detail) {
  // Drops the staged draft only while the standing hazard belongs to this very effect. If the
  // person has resolved it and another draft has been staged since, that newer draft is left
  // alone.
  service_->with_state([&](ComputerService::State& s) {
    if (s.draft && s.hazard && s.hazard->effect_id == effect_id) s.draft.reset();
  });
  service_->activity(app, "computer.send", ActivityPhase::submitted_unconfirmed, target);
  const std::string message = "The message may have sent, but VOK could not confirm it. Check " +
                              app + ". VOK will not retry.";
  MessageJson out{{"status", "submitted_unconfirmed"},
                  {"effect_id", effect_id},
                  {"effect", MessageJson{{"id", effect_id},
                                         {"state", "unconfirmed"},
                                         {"retry_allowed", false},
                                         {"user_message", message}}},
                  {"app", app},
                  {"recipient", recipient},
                  {"detail", detail ? MessageJson(*detail) : MessageJson(nullptr)}};
  vok_tools::ExternalEffect effect;
  effect.id = effect_id;
  effect.state = vok_core::invocation::ExternalEffectState::Unconfirmed;
  effect.retry_allowed = false;
  effect.user_message = message;
  return ActionOutput(std::move(out)).with_effect(std::move(effect));
}

// Works in three stages: prove that the place is right and empty, record the hazard and the staged
// draft under the recovery lock, then place the text and prove it with a second look. An error
// after the record is kept leaves the hazard standing, so another draft is refused until it is
// resolved.
vok_tools::Result<ActionOutput> Computer::draft_message(const std::string& app,
                                                        const vok_tools::Value& input,
                                                        const vok_os::sync::CancelToken& cancel) {
  const std::string action = "computer.draft";
  // Checked before the app is opened, so a standing hazard leaves the screen untouched. The check
  // is repeated under the lock below, because opening and looking happen without it.
  auto standing = service_->safety().hazard();
  if (!standing) return std::unexpected(message_tool(standing.error()));
  if (*standing)
    return std::unexpected(message_tool(
        "a previous message draft still needs attention; resolve it before drafting another"));
  const std::string recipient = VOK_TRY(required_text(action, input, "recipient"));
  const std::string text = VOK_TRY(required_text(action, input, "text"));
  VOK_TRY(blocking<std::monostate>(
      [&](Screen& s) -> Answer<std::monostate> {
        VOK_TRY(s.open(app));
        return std::monostate{};
      },
      cancel));
  // Both element numbers and the message context are resolved against this one look, so they
  // describe the same moment.
  const Look first = VOK_TRY(fresh_look(app, cancel));
  const auto conversation =
      VOK_TRY(input_element(action, first, "conversation_ref", "conversation_name", input));
  const auto composer =
      VOK_TRY(input_element(action, first, "composer_ref", "composer_name", input));
  const MessageContext before = VOK_TRY(message_context(action, first, recipient, text));
  // The elements the caller named must be the ones the evidence provider found on its own. The
  // composer must also hold the focus already; nothing here moves it.
  if (!matches_identifier(conversation.first, before.conversation_identifier) ||
      !matches_identifier(composer.first, before.composer_identifier) || !before.composer_focused)
    return std::unexpected(AdapterError::bad_input(
        action, "the observed conversation and focused composer no longer match; look again"));
  // `ReplaceText` overwrites what is there, so text the person has typed would be lost without
  // this check.
  if (!before.composer_text.empty())
    return std::unexpected(AdapterError::bad_input(
        action,
        "the composer already contains text; clear it yourself before VOK drafts a message"));
  // Remembered so that a change of epoch before the lock is taken shows up as a mismatch. It is
  // also stored in the draft, which lets a later send notice a change.
  const std::uint64_t epoch = service_->epoch();
  // Tells this draft from any other that may replace it while the text is being placed.
  const std::uint64_t number = service_->safety().next_draft_number();
  auto mac = service_->safety().recipient_mac(recipient);
  if (!mac) return std::unexpected(message_tool(mac.error()));
  Hazard hazard;
  hazard.kind = HazardKind::draft_present;
  hazard.app = first.app;
  hazard.window_identifier = before.window;
  hazard.conversation_identifier = before.conversation_identifier;
  hazard.composer_identifier = before.composer_identifier;
  hazard.recipient_mac = *mac;
  hazard.created_at = unix_seconds();
  {
    // The check and the record share one hold of the recovery lock, so no other holder of it can
    // change things between them. The scope ends before the text is placed, so the lock is not
    // held during that call.
    std::lock_guard recovery(service_->recovery_lock());
    if (service_->epoch() != epoch || !service_->hold().holds(owner_) || !service_->is_on())
      return std::unexpected(message_tool(kTakenBack));
    auto again = service_->safety().hazard();
    if (!again) return std::unexpected(message_tool(again.error()));
    if (*again)
      return std::unexpected(message_tool("a previous message draft still needs attention"));
    // The record comes before the text. In the other order, a failure between the two could leave
    // text in the composer with no hazard to show for it.
    if (auto kept = service_->safety().keep_hazard(hazard); !kept)
      return std::unexpected(message_tool(kept.error()));
    service_->activity(app, action, ActivityPhase::acting, before.composer_frame);
    service_->with_state([&](ComputerService::State& s) {
      // The fingerprints are taken before the draft is placed and serve as the baseline: after
      // sending, a message counts as new only against this set. The context is provisional and is
      // replaced once the text is proved.
      s.draft = ActiveDraft{before, owner_, first.app, recipient, text, before.fingerprints,
                            number, epoch};
    });
  }
  VOK_TRY(blocking<std::monostate>(
      [&](Screen& s) -> Answer<std::monostate> {
        VOK_TRY(s.act(*composer.second, ReplaceText{text}));
        return std::monostate{};
      },
      cancel));
  service_->hold().sent_input();
  const Look second = VOK_TRY(fresh_look(app, cancel));
  const MessageContext after = VOK_TRY(message_context(action, second, recipient, text));
  // The text must match exactly, and in the same window, conversation and composer. On failure the
  // text is not erased, since it can no longer be said whose it is; the hazard stays for the
  // person to clear.
  if (!same_place(after, before) || after.composer_text != text)
    return std::unexpected(
        message_tool("the draft was placed but VOK could not prove it in the same conversation; "
                     "clear it in the app, then choose Check again"));
  std::lock_guard recovery(service_->recovery_lock());
  // The lock was free while the text was placed, so the draft may have been dropped or replaced. A
  // different number means this call no longer owns the staged draft.
  auto staged = service_->with_state([&](ComputerService::State& s) -> std::optional<ActiveDraft> {
    if (!s.draft || s.draft->number != number) return std::nullopt;
    return s.draft;
  });
  if (!staged) return std::unexpected(message_tool(kTakenBack));
  if (auto ok = service_->safety().staged_draft_for_dispatch(*staged); !ok)
    return std::unexpected(message_tool(ok.error()));
  // Send and cancel compare against the context seen after placing. The baseline fingerprints are
  // left as they were before the draft.
  service_->with_state([&](ComputerService::State& s) {
    if (s.draft && s.draft->number == number) s.draft->context = after;
  });
  service_->activity(app, action, ActivityPhase::hazardous, after.composer_frame);
  return ActionOutput(MessageJson{{"status", "drafted"},
                                  {"app", second.app},
                                  {"recipient", recipient},
                                  {"text", text},
                                  {"target", frame_or_null(after.composer_frame)}});
}

// Runs in two phases. `submit` proves the draft again and presses Return under the recovery lock;
// after that the app is read again to look for the new message. The `submitted` flag divides the
// outcomes: a failure before it is set is a plain error, while a failure of `submit` after it
// becomes an unconfirmed send.
vok_tools::Result<ActionOutput> Computer::send_message(const std::string& app,
                                                       const vok_tools::Value& input,
                                                       const vok_os::sync::CancelToken& cancel) {
  const std::string action = "computer.send";
  const std::string recipient = VOK_TRY(required_text(action, input, "recipient"));
  const std::string text = VOK_TRY(required_text(action, input, "text"));
  // Takes a copy under the state lock, so the checks and comparisons below work on one fixed draft
  // even if the shared one is reset meanwhile.
  const auto staged = service_->with_state([](ComputerService::State& s) { return s.draft; });
  if (!staged) return std::unexpected(AdapterError::bad_input(action, "draft the message first"));
  const ActiveDraft draft = *staged;
  // The caller repeats the app, recipient and text, and the draft must belong to the same owner,
  // so a send cannot go out for a message other than the staged one.
  if (draft.owner != owner_ || !same_app(draft.app, app) || draft.recipient != recipient ||
      draft.text != text)
    return std::unexpected(AdapterError::bad_input(
        action, "the app, recipient and text must exactly match the staged draft"));
  // Joins the process number and a counter: process 4120 and number 7 give "message-4120-7". The
  // same id goes into the hazard and the output, which lets later steps recognise their own
  // record.
  const std::string effect_id = "message-" + std::to_string(::getpid()) + "-" +
                                std::to_string(service_->safety().next_effect_number());
  const auto target = draft.context.composer_frame;
  // Set just before the key press, never after it, so it means Return may have been pressed, not
  // that it was.
  std::atomic<bool> submitted{false};
  auto alive = std::make_shared<std::atomic<bool>>(true);
  // Clears the flag on every way out of the function, early returns and exceptions included, so
  // whatever still holds the flag sees that the call is over.
  struct Dead {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Dead() { flag->store(false); }
  } dead{alive};
  // The call's cancel ends the submission's waits and refuses what has not reached the native
  // side; once Return may have been pressed, that is an unconfirmed send like any other.
  const vok_os::sync::Waker gave_up = cancel.on_cancel([alive] { alive->store(false); });
  OperationPermit permit = service_->permit(cancel);
  // Ties the screen to the epochs of the permit and the draft, the live flag and the cancel. When
  // no scoped screen is given, the service's own is used. `bound` must stay in scope as long as
  // the `screen` reference is used.
  std::shared_ptr<Screen> bound =
      service_->screen().scoped(permit.epoch, draft.epoch, alive, permit.cancel);
  Screen& screen = bound ? *bound : service_->screen();
  // Holds the recovery lock from the first check to the key press, so the proof and the act cannot
  // be separated by another holder of that lock. Each check returns before `submitted` is set, so
  // its error means that this call pressed nothing.
  auto submit = [&]() -> Text<void> {
    std::lock_guard recovery(service_->recovery_lock());
    VOK_TRY(service_->safety().staged_draft_for_dispatch(draft));
    if (service_->epoch() != draft.epoch || screen.access())
      return std::unexpected(std::string("the Computer stopped before the message was sent"));
    if (!service_->hold().holds(owner_)) return std::unexpected(std::string(kTakenBack));
    // The app is brought to the front before the look, so the focus and text proved below are
    // those in force when the key goes out.
    VOK_TRY(as_text(in_front(screen, app)));
    const Look look = VOK_TRY(as_text(screen.look(app)));
    MessageEvidence* evidence = service_->safety().evidence();
    if (evidence == nullptr)
      return std::unexpected(std::string("this app has no message evidence provider"));
    // Here the provider is given the identifiers from the staged draft, so it has to prove that
    // conversation and composer, not just any that fit the recipient.
    auto proven =
        VOK_TRY(evidence->context(look, recipient, text,
                                  MessageEvidence::Expected{draft.context.conversation_identifier,
                                                            draft.context.composer_identifier}));
    if (!proven) return std::unexpected(std::string("the conversation can no longer be proved"));
    // Focus matters because Return is sent to the window and not to a control; with the focus
    // elsewhere the key could act on something else.
    if (!same_place(*proven, draft.context) || !proven->composer_focused ||
        proven->composer_text != draft.text)
      return std::unexpected(std::string("the conversation or draft changed, so nothing was sent"));
    std::optional<Hazard> hazard = VOK_TRY(service_->safety().hazard());
    if (!hazard) return std::unexpected(std::string("the draft safety record is missing"));
    // The record is changed to unconfirmed before the key is pressed. If this call stops at any
    // point after that, what remains says the message may have gone. If the record cannot be kept,
    // the key is not pressed.
    hazard->kind = HazardKind::submitted_unconfirmed;
    hazard->effect_id = effect_id;
    VOK_TRY(service_->safety().keep_hazard(hazard));
    // Must stay between the kept record and the key press. Set later, a throw from the key press
    // would be reported as if nothing had been sent.
    submitted.store(true, std::memory_order_release);
    VOK_TRY(as_text(screen.keys_in_window("return", proven->window)));
    service_->hold().sent_input();
    return {};
  };
  // A native side that fails outright (by throwing) is a submission that did not answer: once
  // Return may have been pressed, the message may have gone.
  std::optional<Text<void>> done;
  std::string failure;
  try {
    done = submit();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!done) {
    // The same exception means two things: before the flag, nothing was pressed and an error is
    // right; after it, the message may have gone and the answer must forbid a retry.
    if (submitted.load(std::memory_order_acquire))
      return unconfirmed_output(app, recipient, effect_id, target,
                                "the computer stopped answering during submission");
    return std::unexpected(message_tool("the computer did not answer: " + failure));
  }
  if (!*done) {
    if (submitted.load(std::memory_order_acquire))
      return unconfirmed_output(app, recipient, effect_id, target, done->error());
    return std::unexpected(message_tool(done->error()));
  }
  service_->activity(app, action, ActivityPhase::verifying, target);
  // Gives the app a moment to show the message and empty the composer before the single look that
  // decides the outcome.
  settle(500);
  auto look = fresh_look(app, cancel);
  // From here a failed look or context says nothing about the message itself, so the answer is
  // unconfirmed and the hazard stays.
  if (!look)
    return unconfirmed_output(app, recipient, effect_id, target,
                              "VOK could not read the app after submission");
  auto context = message_context(action, *look, recipient, text);
  if (!context)
    return unconfirmed_output(app, recipient, effect_id, target,
                              "VOK could not prove the conversation after submission");
  // Compares with the fingerprints from before the draft, so a message already visible then is not
  // taken as proof of this send.
  const bool appeared = has_new_fingerprint(draft.baseline, context->fingerprints);
  // `submit` released the lock when it returned, so the hazard is read again before it is changed.
  // A missing record, another effect id or a new epoch means it is no longer this call's to clear.
  std::lock_guard recovery(service_->recovery_lock());
  auto hazard = service_->safety().hazard();
  if (!hazard) return std::unexpected(message_tool(hazard.error()));
  if (!*hazard || (*hazard)->effect_id != effect_id || service_->epoch() != draft.epoch)
    return unconfirmed_output(app, recipient, effect_id, target,
                              "the person resolved the message block while verification was "
                              "pending");
  // Both signs are needed. A new fingerprint with text still in the composer, or an empty composer
  // with no new fingerprint, stays unconfirmed.
  if (appeared && context->composer_text.empty()) {
    // The hazard is cleared before the draft is reset, so if the record cannot be changed, the
    // staged draft is still there too.
    if (auto kept = service_->safety().keep_hazard(std::nullopt); !kept)
      return std::unexpected(message_tool(kept.error()));
    service_->with_state([](ComputerService::State& s) { s.draft.reset(); });
    service_->activity(app, action, ActivityPhase::confirmed, target);
    vok_tools::ExternalEffect effect;
    effect.id = effect_id;
    effect.state = vok_core::invocation::ExternalEffectState::Confirmed;
    effect.retry_allowed = false;
    return ActionOutput(MessageJson{{"status", "confirmed"},
                                    {"effect_id", effect_id},
                                    {"app", app},
                                    {"recipient", recipient},
                                    {"text", text},
                                    {"effect", MessageJson{{"id", effect_id},
                                                           {"state", "confirmed"},
                                                           {"retry_allowed", false}}}})
        .with_effect(std::move(effect));
  }
  Hazard left = **hazard;
  // Text left in the composer turns the record back into a present draft; an empty composer keeps
  // it as a possible send. The effect id is carried along in both cases.
  left.kind = context->composer_text.empty() ? HazardKind::submitted_unconfirmed
                                             : HazardKind::draft_present;
  if (auto kept = service_->safety().keep_hazard(left); !kept)
    return std::unexpected(message_tool(kept.error()));
  // With the draft gone, a second `computer.send` stops at "draft the message first" and cannot
  // press Return again for the same text.
  service_->with_state([](ComputerService::State& s) { s.draft.reset(); });
  return unconfirmed_output(app, recipient, effect_id, target, std::nullopt);
}

// Erases only what it can prove to be the staged draft, then proves the composer empty before it
// clears the hazard. An error at any earlier step leaves both the hazard and the staged draft in
// place.
vok_tools::Result<ActionOutput> Computer::cancel_message(const std::string& app,
                                                         const vok_tools::Value& input,
                                                         const vok_os::sync::CancelToken& cancel) {
  const std::string action = "computer.cancel";
  const std::string recipient = VOK_TRY(required_text(action, input, "recipient"));
  const std::string text = VOK_TRY(required_text(action, input, "text"));
  const auto staged = service_->with_state([](ComputerService::State& s) { return s.draft; });
  if (!staged)
    return std::unexpected(
        AdapterError::bad_input(action, "clear the draft in the app, then choose Check again"));
  const ActiveDraft draft = *staged;
  if (draft.owner != owner_ || !same_app(draft.app, app) || draft.recipient != recipient ||
      draft.text != text)
    return std::unexpected(
        AdapterError::bad_input(action, "the request does not exactly match the staged draft"));
  const Look look = VOK_TRY(fresh_look(app, cancel));
  const MessageContext now = VOK_TRY(message_context(action, look, recipient, text));
  // Even one character added by the person makes the text differ, and the draft is then left
  // alone.
  if (!same_place(now, draft.context) || !now.composer_focused || now.composer_text != text)
    return std::unexpected(message_tool(
        "the draft changed; VOK will not erase it. Clear it in the app, then choose Check again"));
  std::shared_ptr<Control> composer;
  // Finds the composer by its identifier in the new look, because its number may have changed
  // since the draft. The loop stops at the shorter list, so each index is valid in both.
  for (std::size_t i = 0; i < look.elements.size() && i < look.controls.size(); ++i) {
    if (matches_identifier(look.elements[i], draft.context.composer_identifier)) {
      composer = look.controls[i];
      break;
    }
  }
  if (!composer)
    return std::unexpected(message_tool("the composer control is no longer available"));
  VOK_TRY(blocking<std::monostate>(
      [&](Screen& s) -> Answer<std::monostate> {
        // Taken inside the screen work, so the draft is checked again right before the erase and
        // under the same lock. The caller must not hold this lock when it starts the work.
        std::lock_guard recovery(service_->recovery_lock());
        if (auto staged = service_->safety().staged_draft_for_dispatch(draft); !staged)
          return std::unexpected(tool_error(std::move(staged.error())));
        // An empty `ReplaceText` is the erase itself.
        VOK_TRY(s.act(*composer, ReplaceText{}));
        return std::monostate{};
      },
      cancel));
  service_->hold().sent_input();
  const Look after = VOK_TRY(fresh_look(app, cancel));
  const MessageContext cleared = VOK_TRY(message_context(action, after, recipient, text));
  // The erase returning without an error is not taken as proof; only a new look that shows an
  // empty composer is.
  if (!cleared.composer_text.empty())
    return std::unexpected(message_tool(
        "VOK could not prove the composer is empty. Clear it in the app, then choose Check again"));
  // The lock was released after the erase, so the draft is checked once more before the hazard is
  // removed; otherwise this could clear a record that has come to stand for something else.
  std::lock_guard recovery(service_->recovery_lock());
  if (auto ok = service_->safety().staged_draft_for_dispatch(draft); !ok)
    return std::unexpected(message_tool(ok.error()));
  if (auto kept = service_->safety().keep_hazard(std::nullopt); !kept)
    return std::unexpected(message_tool(kept.error()));
  service_->with_state([](ComputerService::State& s) { s.draft.reset(); });
  service_->activity(app, action, ActivityPhase::idle);
  return ActionOutput(MessageJson{{"status", "cancelled"}, {"app", app}});
}

}  // namespace vok_computer
