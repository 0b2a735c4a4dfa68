// The computer's per-agent service and turn-on provider.
#include "vok_computer/computers.hpp"

#include "vok_computer/computer.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"

namespace vok_computer {

// Recognises texts that speak of the computer, words the offer to turn it on, and makes the
// adapters and the provider over one service. The adapters and TurnOn are given the same service_,
// so the switch that TurnOn::acquire sets is the one find and offer read afterwards.
// TurnOn::acquire passes its refusals in a fixed order and gives the success answer only when the
// switch is on.
bool names_the_computer(std::string_view text) {
  const std::string lower = vok_core::text::to_lower(text);
  std::string word;
  auto is_word_char = [](char32_t c) {
    return c == U'.' || c == U'*' || vok_core::text::is_alphanumeric(c);
  };
  auto judge = [](const std::string& w) {
    static const char* kWords[] = {"app",     "apps",     "native",      "screen",
                                   "reduzuv", "computer", "application", "applications"};
    for (const char* k : kWords)
      if (w == k) return true;
    // Dots and stars count as word characters, so "computer.*" arrives here as one word and passes
    // by its prefix. "computers" is neither in the list nor has the dot, so it does not count.
    return w.size() >= 9 && w.starts_with("computer.");
  };
  std::size_t i = 0;
  // The loop takes one turn more, at i == lower.size(), where no character is read: that turn
  // judges a word that runs to the end of the text. In "open the app" the word "app" is found only
  // there.
  while (i <= lower.size()) {
    char32_t c = 0;
    std::size_t len = 1;
    if (i < lower.size()) {
      const auto b = static_cast<unsigned char>(lower[i]);
      // The lead byte gives the length of the UTF-8 sequence and the first bits of the scalar. For
      // "é" (C3 A9), C3 >> 5 is 6, so len is 2 and c starts as 3; the second byte makes it 3 << 6
      // | 0x29 = 0xE9.
      len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
      c = b < 0x80 ? b : (len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07);
      for (std::size_t k = 1; k < len && i + k < lower.size(); ++k)
        c = c << 6 | (static_cast<unsigned char>(lower[i + k]) & 0x3f);
    }
    if (i < lower.size() && is_word_char(c)) {
      word.append(lower, i, len);
    } else {
      if (!word.empty() && judge(word)) return true;
      word.clear();
    }
    i += len;
  }
  return false;
}

std::string TurnOn::find(std::string_view, const vok_os::sync::CancelToken&) {
  if (service_->is_on()) return "The Computer is on: its tools are computer.*";
  return "The Computer (use the apps on this computer) is off. acquire_capability with need "
         "\"computer\" asks the person to turn it on.";
}

std::string TurnOn::propose(std::string_view, const vok_os::sync::CancelToken&) {
  return "Turning on the Computer lets you open the apps on this computer, read their windows, "
         "click and type in them. The person allows it once, and still allows each step.";
}

vok_runtime::acquire::AcquisitionResult TurnOn::acquire(std::string_view, bool approved,
                                                        const vok_os::sync::CancelToken& cancel) {
  // The agent's own computer tool (Computers::for_owner) is in its registry already and lists
  // its actions once the switch is on, so the result carries no second tool: it names the
  // actions for the turn to offer from its next step.
  const auto on = [] {
    std::vector<std::string> names;
    for (const auto& action : computer_actions()) names.push_back(action.name);
    return vok_runtime::acquire::AcquisitionResult{
        .message = "The Computer is on. Its tools are ready to call: computer.*.",
        .tools = {},
        .acquired = true,
        .load = std::move(names)};
  };
  // Asked before the approval: a computer that is on already answers as acquired, even when
  // `approved` is false.
  if (service_->is_on()) return on();
  if (!approved)
    return {
        "The person did not turn on the Computer. Do what you can without it and say what is "
        "missing.",
        {},
        false};
  // Must succeed before the switch is touched, so a refusal here leaves the computer off and its
  // reason goes into the answer.
  if (auto allowed = service_->allowed(cancel); !allowed)
    return {"The Computer stays off: " + allowed.error() +
                " Tell the person, then do what you can without it.",
            {},
            false};
  if (auto switched = service_->set_on(true); !switched)
    return {"The Computer could not be turned on: " + switched.error(), {}, false};
  return on();
}

std::optional<std::string> TurnOn::offer() {
  if (service_->is_on()) return std::nullopt;
  return std::string(
      "Off until the person turns it on. When the task needs it, call acquire_capability with its "
      "name; the person allows it in a click:\n- computer: use the apps on this computer (open "
      "one, read its window, click and type in it). When the person names an app, use the app, "
      "not its website");
}

std::shared_ptr<vok_tools::Adapter> Computers::listing() {
  return std::make_shared<Computer>("", service_, true);
}

std::shared_ptr<vok_tools::Adapter> Computers::for_owner(const vok_runtime::agent::Owner& owner) {
  return std::make_shared<Computer>(owner.id, service_);
}

// The function returned captures nothing, so it may outlive this object. A result that distill has
// no text for stays nullopt.
vok_runtime::distill::Distiller Computers::distiller() {
  return [](std::string_view action,
            const vok_core::json::Value& result) -> std::optional<vok_runtime::distill::Distilled> {
    auto d = distill(action, result);
    if (!d) return std::nullopt;
    return vok_runtime::distill::Distilled{std::move(d->text), std::move(d->identifiers)};
  };
}

// Null when the service has no switch file, so a caller has to test the pointer before using it.
std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> Computers::acquisition() {
  if (!service_->has_switch_file()) return nullptr;
  return std::make_shared<TurnOn>(service_);
}

}  // namespace vok_computer
