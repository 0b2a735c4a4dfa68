// The computer tool's run: the gates, the dispatch by action, the element and picture
// lookups, and the actions' native steps.
#include "vok_computer/computer.hpp"

#include "computer/actions.hpp"
#include "computer/blocking.hpp"
#include "shared.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_tools/action_cache.hpp"

namespace vok_computer {

using detail::in_front;
using detail::kTakenBack;
using detail::picture_key;
using detail::trimmed;

namespace {

using Json = vok_core::json::Value;
using vok_tools::ActionOutput;
using vok_tools::AdapterError;

// Given both by the check at the top of run() and by the one in ready(), so a call gets the same
// answer whichever of them notices the switch.
constexpr const char* kOff =
    "the person turned the Computer off; stop using it and tell them what is left to do";

// Wraps a message as the Tool kind of error, used where the run itself cannot go on. Faulty input
// goes through AdapterError::bad_input instead, which also takes the action's name.
AdapterError tool(std::string text) {
  return AdapterError(AdapterError::Tool{std::move(text)});
}

}  // namespace

// Works on UTF-8 bytes: white_space_at gives the byte length of the white space at a position, and
// 0 ends the scan. Text that is all white space leaves a at the end, so the backward loop does not
// run and the result is empty.
std::string detail::trimmed(std::string_view s) {
  std::size_t a = 0;
  while (a < s.size()) {
    const std::size_t n = vok_core::text::white_space_at(s, a);
    if (n == 0) break;
    a += n;
  }
  std::size_t b = s.size();
  while (b > a) {
    // Going backward, b - 1 may land inside a multi-byte character, so step over continuation
    // bytes (10xxxxxx) to its first byte. A three-byte space ending at b = 10 is found at start =
    // 7.
    std::size_t start = b - 1;
    while (start > a && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The white space must reach exactly to b; a length that differs means the last character is
    // not one whole space, and trimming stops.
    if (vok_core::text::white_space_at(s, start) != b - start) break;
    b = start;
  }
  return std::string(s.substr(a, b - a));
}

namespace {

// Strict on type: a missing key, the string "true" and the number 1 all read as false.
bool flag(const Json& input, const char* key) {
  auto it = input.find(key);
  return it != input.end() && it->is_boolean() && it->get<bool>();
}

// When both flags are set, "right" wins over "double".
ClickKind click_kind(const Json& input) {
  if (flag(input, "right")) return ClickKind::secondary;
  if (flag(input, "double")) return ClickKind::twice;
  return ClickKind::single;
}

// Prints a coordinate for an error message through the JSON writer, then drops a trailing ".0":
// 12.0 becomes "12", while 12.5 stays "12.5".
std::string shortest(double v) {
  Json j = v;
  std::string s = j.dump();
  if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

// Folds only A to Z, so other bytes must match exactly. The length check comes first because the
// loop indexes b by a's length.
bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Optional fields and false flags are left out rather than written as null or false, so a reader
// must take a missing "disabled" as not disabled.
Json element_json(const Element& e) {
  Json j{{"ref", e.ref}, {"role", e.role}, {"name", e.name}};
  if (e.value) j["value"] = *e.value;
  if (e.disabled) j["disabled"] = true;
  if (e.selected) j["selected"] = true;
  if (e.identifier) j["identifier"] = *e.identifier;
  if (e.description) j["description"] = *e.description;
  if (e.focused) j["focused"] = true;
  if (e.frame) j["frame"] = to_json(*e.frame);
  return j;
}

Json menu_item_json(const MenuItem& m) {
  Json j{{"name", m.name}};
  if (m.disabled) j["disabled"] = true;
  if (m.submenu) j["submenu"] = true;
  if (m.keys) j["keys"] = *m.keys;
  return j;
}

// An exact, case-sensitive match on the role. It affects which elements look_result() keeps when
// there are too many, not what can be clicked.
bool important_role(const std::string& role) {
  static const char* kRoles[] = {"link",      "button",    "checkbox",  "text area",
                                 "combo box", "menu item", "text field"};
  for (const char* r : kRoles)
    if (role == r) return true;
  return false;
}

// Splits a menu path at ">" and "›", pieces trimmed, empty ones dropped.
std::vector<std::string> menu_names(std::string_view path) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    std::string t = trimmed(piece);
    if (!t.empty()) out.push_back(std::move(t));
    piece.clear();
  };
  // Bytes are copied one at a time, and multi-byte characters come through whole because only
  // complete separators are cut out. "File >> Export ›" gives "File" and "Export".
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == '>') {
      flush();
      ++i;
    } else if (path.substr(i, 3) == "\u203a") {
      // "›" takes three bytes in UTF-8, which is why three bytes are compared and skipped.
      flush();
      i += 3;
    } else {
      piece.push_back(path[i++]);
    }
  }
  flush();
  return out;
}

}  // namespace

// Brings the app forward and waits (10 checks, 150 ms apart) for it to be in front.
Answer<void> detail::in_front(Screen& screen, const std::string& app) {
  VOK_TRY(screen.open(app));
  // The sleep comes before the check, so even an app already in front costs 150 ms; a failing one
  // costs at least 1.5 s. An error from apps() ends the wait at once.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto apps = VOK_TRY(screen.apps());
    // The first entry marked frontmost settles this round: either it matches, or the loop goes
    // back to waiting.
    for (const App& a : apps) {
      if (!a.frontmost) continue;
      if (same_app(a.name, app)) return {};
      break;
    }
  }
  return std::unexpected(tool(app + " did not come to the front, so nothing was typed"));
}

// The key for app_pictures. see() writes with it and own_picture() reads with it, so both must
// keep using it; " Notes " and "notes" then share one entry.
std::string detail::picture_key(std::string_view app) {
  return vok_core::text::to_lower(trimmed(app));
}

// ---- input functions ----

vok_tools::Result<std::string> required_text(std::string_view action, const Json& input,
                                             std::string_view key) {
  // A missing key, a value that is not a string and a string of white space get the same refusal.
  // On success the trimmed text is returned, not the raw value.
  auto it = input.find(std::string(key));
  if (it != input.end() && it->is_string()) {
    std::string t = trimmed(it->get_ref<const std::string&>());
    if (!t.empty()) return t;
  }
  return std::unexpected(
      AdapterError::bad_input(action, "`" + std::string(key) + "` cannot be empty"));
}

// Reads `ref` leniently: 12, "12", "[12]" and "+12" all give 12, while negative numbers, fractions
// such as 12.5 and other text are refused. Zero gets through here and is turned away by control(),
// which knows the range of the last look.
vok_tools::Result<std::uint64_t> number(std::string_view action, const Json& input) {
  auto refused = [&] {
    return std::unexpected(
        AdapterError::bad_input(action, "`ref` is the number of an element from computer.look"));
  };
  auto it = input.find("ref");
  if (it == input.end()) return refused();
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A signed integer needs its sign checked before the cast, since -1 would otherwise become a
  // huge unsigned number.
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0) return refused();
    return static_cast<std::uint64_t>(v);
  }
  if (!it->is_string()) return refused();
  std::string_view s = it->get_ref<const std::string&>();
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  // from_chars does not accept a leading plus, so one is removed by hand. This comes after the
  // brackets, so "[+5]" reads as 5; a second plus fails the digit check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return refused();
  for (char c : s)
    if (c < '0' || c > '9') return refused();
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A string of digits can still be too large for 64 bits; from_chars reports that through ec, and
  // the call is refused rather than wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return refused();
  return v;
}

// A missing or non-string name becomes empty. control() then compares that empty name with the
// element's, so it matches only an element whose own name is empty once cleaned.
std::string name_of(const Json& input) {
  auto it = input.find("name");
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The test runs one way: the wanted name must occur inside the listed one, ignoring case and outer
// white space. Wanted "notes" matches listed "My Notes", but wanted "My Notes" does not match
// listed "Notes".
bool same_app(std::string_view listed, std::string_view wanted) {
  const std::string w = vok_core::text::to_lower(trimmed(wanted));
  // An empty string is found in every string, so without this check an empty name would match
  // whichever app is listed.
  if (w.empty()) return false;
  return vok_core::text::to_lower(trimmed(listed)).find(w) != std::string::npos;
}

// Compares names as a caller might quote them. Each side is trimmed, stripped of however many
// straight or curly quotes stand at its ends, trimmed again and lowercased, so “ Save ” equals
// save. Quotes inside the name still count.
bool same_name(std::string_view first, std::string_view second) {
  auto clean = [](std::string_view s) {
    std::string t = trimmed(s);
    std::string_view v = t;
    auto strip_front = [&] {
      for (std::string_view q : {"\"", "\u201c", "\u201d", "'"})
        if (v.starts_with(q)) {
          v.remove_prefix(q.size());
          return true;
        }
      return false;
    };
    auto strip_back = [&] {
      for (std::string_view q : {"\"", "\u201c", "\u201d", "'"})
        if (v.ends_with(q)) {
          v.remove_suffix(q.size());
          return true;
        }
      return false;
    };
    while (strip_front()) {
    }
    while (strip_back()) {
    }
    return vok_core::text::to_lower(trimmed(v));
  };
  return clean(first) == clean(second);
}

// Builds the reply for a look, capped at 150 elements and 8000 characters of text. Elements keep
// their own ref numbers when others are dropped, so the numbers still fit the full list that
// Computer::look() stores.
Json look_result(const Look& look) {
  std::vector<const Element*> chosen;
  for (const Element& e : look.elements) chosen.push_back(&e);
  auto rank = [](const Element* e) { return e->focused ? 0 : important_role(e->role) ? 1 : 2; };
  // Ranks only to decide who stays: focused first, then the important roles, then the rest. The
  // stable sort keeps earlier elements ahead within a rank. With 200 elements, one focused and 60
  // others important, the first 89 of the rest fill the 150 places.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [&](const Element* a, const Element* b) { return rank(a) < rank(b); });
  if (chosen.size() > 150) chosen.resize(150);
  // Puts the survivors back in ref order, undoing the ranking for the reader.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const Element* a, const Element* b) { return a->ref < b->ref; });
  Json elements = Json::array();
  for (const Element* e : chosen) elements.push_back(element_json(*e));
  // The first 8000 characters; lines counted on the whole text.
  std::size_t cut = 0, chars = 0;
  // Steps one UTF-8 character at a time, taking its length from the first byte, so the cut does
  // not split a character. A first byte of 0xE2 shifted right by 4 is 14, so three bytes are
  // taken.
  while (cut < look.text.size() && chars < 8000) {
    const auto c = static_cast<unsigned char>(look.text[cut]);
    cut += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++chars;
  }
  // A sequence cut short at the end of the text can push the count past its size; this brings it
  // back before the comparison and substr.
  cut = std::min(cut, look.text.size());
  const bool longer = cut < look.text.size();
  std::uint64_t lines =
      static_cast<std::uint64_t>(std::count(look.text.begin(), look.text.end(), '\n'));
  // Counts a last line that has no newline: "a\nb" and "a\nb\n" both give 2, and empty text gives
  // 0.
  if (!look.text.empty() && look.text.back() != '\n') ++lines;
  Json out{{"app", look.app}, {"window", look.title}};
  out["window_identifier"] = look.window ? Json(*look.window) : Json(nullptr);
  out["text"] = look.text.substr(0, cut);
  out["lines"] = lines;
  out["elements"] = std::move(elements);
  // True if either cap took something away. Exactly 150 elements and exactly 8000 characters still
  // count as complete.
  out["truncated"] = look.elements.size() > 150 || longer;
  return out;
}

// ---- the tool ----

Computer::Computer(std::string owner, std::shared_ptr<ComputerService> service, bool for_listing)
    : owner_(std::move(owner)), service_(std::move(service)), for_listing_(for_listing) {}

// Gives up this owner's hold when the tool object goes away. An instance with no owner or no
// service has nothing to release.
Computer::~Computer() {
  if (!owner_.empty() && service_) service_->hold().release(owner_);
}

// The listing flag is tested first, so an instance made for listing answers without touching
// service_. Otherwise the actions disappear while the Computer is off.
std::vector<vok_tools::ActionDescriptor> Computer::actions() {
  if (for_listing_ || service_->is_on())
    return *vok_tools::made_once([] { return computer_actions(); });
  return {};
}

// Pauses so the app can react before it is looked at again. Every wait made through here is scaled
// together: with settle_scale_ at 0.5, 600 ms becomes 300.
void Computer::settle(int ms) {
  std::this_thread::sleep_for(
      std::chrono::milliseconds(static_cast<std::int64_t>(std::lround(ms * settle_scale_))));
}

// The gates an app action passes before its handler, in order: switched on, safety record
// initialized if there is evidence, access allowed, hold leased, person quiet. Each failure stops
// the rest, so the hold is not requested until access is granted, and the person's quiet is
// awaited only by the owner that holds the lease.
vok_tools::Status Computer::ready(const std::string& app, std::string_view action,
                                  const vok_os::sync::CancelToken& cancel) {
  const std::string a(action);
  if (!service_->is_on()) return std::unexpected(tool(kOff));
  // With no evidence there is nothing to initialize, and the step is skipped. If initializing
  // fails, the action stops here, before the wait for access.
  if (service_->safety().has_evidence()) {
    if (auto safe = service_->safety().initialize(); !safe) {
      service_->activity(app, a, ActivityPhase::failed);
      return std::unexpected(tool(safe.error()));
    }
  }
  if (service_->screen().access()) service_->activity(app, a, ActivityPhase::waiting_permission);
  // A wait the turn's cancel ended publishes nothing further: the call was only cancelled,
  // it neither failed nor was refused.
  if (auto ok = service_->allowed(cancel); !ok) {
    if (!cancel.cancelled()) service_->activity(app, a, ActivityPhase::failed);
    return std::unexpected(tool(ok.error()));
  }
  if (auto held = service_->hold().lease(owner_, cancel); !held) {
    if (!cancel.cancelled()) service_->activity(app, a, ActivityPhase::refused);
    return std::unexpected(tool(held.error()));
  }
  if (auto quiet = service_->hold().person_quiet(owner_, app, a, cancel); !quiet)
    return std::unexpected(tool(quiet.error()));
  return {};
}

// Finds the action's row, works out the app, passes ready() and the hazard check, then calls the
// handler. The app must be known first because ready() reports activity under its name. Failures
// come back as errors, and the activity phase is set to fit them.
vok_tools::Result<ActionOutput> Computer::run(std::string_view action, vok_tools::Value input,
                                              const vok_tools::RunCtx&,
                                              const vok_os::sync::CancelToken& cancel) {
  if (!service_->is_on()) return std::unexpected(tool(kOff));
  const Action* row = find(action);
  if (!row) return std::unexpected(AdapterError(AdapterError::UnknownAction{std::string(action)}));
  std::string app;
  // A row that needs no app goes straight to its handler: no ready(), no hold, no hazard check and
  // no activity reports from here. The other rows must end up with an app name or return an error.
  switch (row->app) {
    case AppFrom::none:
      return row->handler(*this, action, app, input, cancel);
    case AppFrom::remembered: {
      auto front = service_->with_state([](ComputerService::State& s) { return s.front_app; });
      if (!front)
        return std::unexpected(AdapterError::bad_input(
            action,
            "there is no remembered app; open Compact chat from another app and try again"));
      app = *front;
      break;
    }
    case AppFrom::input: {
      auto it = input.find("app");
      if (it != input.end() && it->is_string()) app = trimmed(it->get_ref<const std::string&>());
      if (app.empty())
        return std::unexpected(
            AdapterError::bad_input(action, "`app` names the app, as computer.apps lists it"));
      break;
    }
  }
  VOK_TRY(ready(app, action, cancel));
  const std::string a(action);
  if (row->hazard != HazardCheck::none) {
    // An error while reading the hazard stops the action for every row that asks for the check,
    // even one that does not refuse on a hazard. With HazardCheck::refuses, a standing hazard in
    // one app blocks the action in others too, and the message names the hazard's app.
    auto standing = service_->safety().hazard();
    if (!standing) return std::unexpected(tool(standing.error()));
    if (*standing && row->hazard == HazardCheck::refuses) {
      const Hazard& h = **standing;
      if (h.kind == HazardKind::draft_present) {
        service_->activity(app, a, ActivityPhase::hazardous);
        return std::unexpected(tool("a draft may still be present in " + h.app +
                                    "; clear it there, then choose Check again"));
      }
      service_->activity(app, a, ActivityPhase::submitted_unconfirmed);
      return std::unexpected(tool("a message may already have sent in " + h.app +
                                  "; check it, then choose Check again. VOK will not retry"));
    }
  }
  service_->activity(app, a, ActivityPhase::acting);
  auto out = row->handler(*this, action, app, input, cancel);
  if (!out) {
    // The hazard is read again because the handler may have left one behind. The activity then
    // shows that state rather than a plain failure; if the hazard itself cannot be read, failed is
    // reported. The handler's own error is returned in each case.
    auto standing = service_->safety().hazard();
    const std::optional<Hazard> h = standing ? *standing : std::nullopt;
    service_->activity(app, a,
                       !h ? ActivityPhase::failed
                       : h->kind == HazardKind::submitted_unconfirmed
                           ? ActivityPhase::submitted_unconfirmed
                           : ActivityPhase::hazardous);
    return out;
  }
  // Rows without ends_idle leave the activity in whatever phase was reported last, even on
  // success.
  if (row->ends_idle) service_->activity(app, a, ActivityPhase::idle);
  return out;
}

// Changes no state kept per owner: it neither stores a look or picture nor touches the hold.
vok_tools::Result<ActionOutput> Computer::list_apps(const vok_os::sync::CancelToken& cancel) {
  auto listed =
      service_->blocking<std::vector<App>>([](Screen& bound) { return bound.apps(); }, cancel);
  if (!listed) return std::unexpected(std::move(listed.error()));
  Json apps = Json::array();
  for (const App& a : *listed)
    apps.push_back(Json{{"name", a.name}, {"pid", a.pid}, {"front", a.frontmost}});
  return ActionOutput(Json{{"apps", std::move(apps)}});
}

// Returns the trimmed-down reply but stores the full element list for this owner, replacing the
// previous one. Numbers from an earlier look therefore stop being valid once this one is stored,
// including when another action ends by calling look().
vok_tools::Result<ActionOutput> Computer::look(const std::string& app,
                                               const vok_os::sync::CancelToken& cancel) {
  Look l = VOK_TRY(blocking<Look>([&](Screen& s) { return s.look(app); }, cancel));
  Json result = look_result(l);
  service_->with_state([&](ComputerService::State& s) {
    ComputerService::LookedElements entry;
    entry.app = l.app;
    // Each element is paired with its control by position, so the shorter list sets the limit and
    // no element is stored without its control.
    const std::size_t n = std::min(l.elements.size(), l.controls.size());
    for (std::size_t i = 0; i < n; ++i) entry.elements.emplace_back(l.elements[i], l.controls[i]);
    s.looks[owner_] = std::move(entry);
  });
  service_->hold().touch(owner_);
  return ActionOutput(std::move(result));
}

// Takes a picture and records it twice under one sequence number: per app, as the newest from any
// owner, and per owner, as the one their coordinates refer to. own_picture() later compares the
// two numbers.
vok_tools::Result<ActionOutput> Computer::see(const std::string& app,
                                              const vok_os::sync::CancelToken& cancel) {
  Shot shot = VOK_TRY(blocking<Shot>([&](Screen& s) { return s.capture(app, 1280); }, cancel));
  Json result{{"app", app}, {"picture", Json{{"width", shot.width}, {"height", shot.height}}}};
  service_->with_state([&](ComputerService::State& s) {
    const std::uint64_t n = ++s.picture_sequence;
    s.app_pictures[picture_key(app)] = {n, shot};
    // Keeps pictures for at most eight apps, dropping the one with the lowest sequence number,
    // which is the oldest. An owner whose app was dropped has to take a new picture before
    // pointing.
    while (s.app_pictures.size() > 8) {
      auto oldest = std::min_element(
          s.app_pictures.begin(), s.app_pictures.end(),
          [](const auto& x, const auto& y) { return x.second.first < y.second.first; });
      s.app_pictures.erase(oldest);
    }
    s.pictures[owner_] = {app, n, shot};
  });
  service_->hold().touch(owner_);
  return ActionOutput(std::move(result)).with_image("image/png", shot.png);
}

// Turns an element number and name into the control stored by this owner's last look. It asks for
// a stored look, the same app, a number in range and a matching name, in that order, so the error
// names the first thing to put right.
vok_tools::Result<std::shared_ptr<Control>> Computer::control(std::string_view action,
                                                              const std::string& app,
                                                              std::uint64_t n,
                                                              const std::string& name) {
  return service_->with_state(
      [&](ComputerService::State& s) -> vok_tools::Result<std::shared_ptr<Control>> {
        auto it = s.looks.find(owner_);
        if (it == s.looks.end())
          return std::unexpected(
              AdapterError::bad_input(action, "look at " + app + " first (computer.look)"));
        // Stricter than same_app(): apart from ASCII case, the whole name must equal the one the
        // look reported. A look at "Notes" serves "notes" but not "note".
        if (!ascii_case_equal(it->second.app, app))
          return std::unexpected(
              AdapterError::bad_input(action, "element numbers are from your last look, at " +
                                                  it->second.app + "; look at " + app + " first"));
        // Numbers start at 1: with 40 elements, 1 to 40 are accepted and read from index 0 to 39.
        // Rejecting 0 here keeps n - 1 from wrapping around.
        if (n < 1 || n > it->second.elements.size())
          return std::unexpected(AdapterError::bad_input(
              action,
              "no element [" + std::to_string(n) + "] in " + app + "; computer.look lists them"));
        const auto& [element, handle] = it->second.elements[n - 1];
        // A number alone could point at something else after a newer look. Requiring the name as
        // well catches a caller still using old numbers.
        if (!same_name(element.name, name))
          return std::unexpected(AdapterError::bad_input(
              action, "element [" + std::to_string(n) + "] in " + app + " is the " + element.role +
                          " \u201c" + element.name + "\u201d, not \u201c" + name +
                          "\u201d; look again if the window changed"));
        // The shared pointer keeps the control alive for the caller even if a later look replaces
        // the stored list.
        return handle;
      });
}

// Reads only the window's details and leaves the stored look alone, so element numbers stay
// usable. Unlike look_result(), it leaves out window_identifier when there is none instead of
// writing null.
vok_tools::Result<ActionOutput> Computer::active_window(const std::string& app,
                                                        const vok_os::sync::CancelToken& cancel) {
  WindowMetadata m =
      VOK_TRY(blocking<WindowMetadata>([&](Screen& s) { return s.window_metadata(app); }, cancel));
  service_->hold().touch(owner_);
  Json j{{"app", m.app}, {"window", m.title}};
  if (m.window) j["window_identifier"] = *m.window;
  return ActionOutput(std::move(j));
}

vok_tools::Result<ActionOutput> Computer::open_app(const std::string& app,
                                                   const vok_os::sync::CancelToken& cancel) {
  VOK_TRY(blocking<std::monostate>(
      [&](Screen& s) -> Answer<std::monostate> {
        VOK_TRY(s.open(app));
        return std::monostate{};
      },
      cancel));
  // Gives the app time to put up its window; looking at once could describe the state before it
  // opened. The look that follows also gives the caller fresh numbers to act on.
  settle(600);
  return look(app, cancel);
}

// Serves two kinds of action: computer.click clicks, and any other action routed here replaces the
// element's text. The element is resolved before anything is sent, so a wrong number or name costs
// no input.
vok_tools::Result<ActionOutput> Computer::click_or_type(std::string_view action,
                                                        const std::string& app, const Json& input,
                                                        const vok_os::sync::CancelToken& cancel) {
  const std::uint64_t n = VOK_TRY(number(action, input));
  std::shared_ptr<Control> handle = VOK_TRY(control(action, app, n, name_of(input)));
  service_->activity(app, std::string(action), ActivityPhase::acting, handle->frame());
  if (action == "computer.click") {
    const ClickKind kind = click_kind(input);
    VOK_TRY(blocking<std::monostate>(
        [&](Screen& s) -> Answer<std::monostate> {
          VOK_TRY(s.act(*handle, kind));
          return std::monostate{};
        },
        cancel));
    // Reached only when the act succeeded, since VOK_TRY returns early on an error. It comes
    // before the pause and the look, so the input is on record even if that look fails.
    service_->hold().sent_input();
    settle(400);
  } else {
    // The text is passed on untrimmed, so leading and trailing spaces are kept. A missing or
    // non-string value becomes an empty replacement.
    auto it = input.find("text");
    const std::string text =
        it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
    VOK_TRY(blocking<std::monostate>(
        [&](Screen& s) -> Answer<std::monostate> {
          VOK_TRY(s.act(*handle, ReplaceText{text}));
          return std::monostate{};
        },
        cancel));
    service_->hold().sent_input();
    settle(300);
  }
  return look(app, cancel);
}

vok_tools::Result<ActionOutput> Computer::press_keys(std::string_view action,
                                                     const std::string& app, const Json& input,
                                                     const vok_os::sync::CancelToken& cancel) {
  auto it = input.find("keys");
  const std::string keys =
      it != input.end() && it->is_string() ? trimmed(it->get_ref<const std::string&>()) : "";
  if (keys.empty())
    return std::unexpected(
        AdapterError::bad_input(action, "`keys` is a key or shortcut, e.g. cmd+s"));
  VOK_TRY(blocking<std::monostate>(
      [&](Screen& s) -> Answer<std::monostate> {
        // Keys go to whichever app is in front, so bringing this one forward and sending them
        // happen in the same blocking step. If the app does not come forward, no keys are sent.
        VOK_TRY(in_front(s, app));
        VOK_TRY(s.keys(keys));
        return std::monostate{};
      },
      cancel));
  service_->hold().sent_input();
  settle(300);
  return look(app, cancel);
}

// An empty path lists the menu without bringing the app forward; a path with names brings it
// forward first. The screen then says whether something was chosen: if not, the items found are
// returned, and if so, the reply is a fresh look with the path added as "chose".
vok_tools::Result<ActionOutput> Computer::choose_menu(const std::string& app, const Json& input,
                                                      const vok_os::sync::CancelToken& cancel) {
  auto it = input.find("path");
  const std::string path = it != input.end() && it->is_string() ? it->get<std::string>() : "";
  const std::vector<std::string> names = menu_names(path);
  Menu menu = VOK_TRY(blocking<Menu>(
      [&](Screen& s) -> Answer<Menu> {
        if (!names.empty()) VOK_TRY(in_front(s, app));
        return s.menu(app, names);
      },
      cancel));
  service_->hold().touch(owner_);
  if (!menu.chosen) {
    Json items = Json::array();
    for (const MenuItem& m : menu.items) items.push_back(menu_item_json(m));
    return ActionOutput(Json{{"app", app}, {"menu", path}, {"items", std::move(items)}});
  }
  settle(500);
  ActionOutput out = VOK_TRY(look(app, cancel));
  std::string chose;
  // Joins the cleaned names rather than echoing the input, so "File>Export" is reported as "File >
  // Export".
  for (const auto& n : names) chose += (chose.empty() ? "" : " > ") + n;
  Json j = *out.output;
  j["chose"] = chose;
  return ActionOutput(std::move(j));
}

// Hands back a copy of this owner's last picture, but only while it is still the newest one of
// that app. Pointing relies on this, since its coordinates mean nothing without the picture they
// were read from.
vok_tools::Result<Shot> Computer::own_picture(std::string_view action, const std::string& app) {
  return service_->with_state([&](ComputerService::State& s) -> vok_tools::Result<Shot> {
    auto it = s.pictures.find(owner_);
    if (it == s.pictures.end())
      return std::unexpected(
          AdapterError::bad_input(action, "take a picture of " + app + " first (computer.see)"));
    if (!same_app(it->second.app, app))
      return std::unexpected(AdapterError::bad_input(action, "your last picture is of " +
                                                                 it->second.app + "; take one of " +
                                                                 app + " first (computer.see)"));
    // If this owner's picture has number 5 and another owner then takes number 6 of the same app,
    // 5 no longer matches and the call is refused. An entry already dropped from app_pictures is
    // refused the same way.
    auto newest = s.app_pictures.find(picture_key(app));
    if (newest == s.app_pictures.end() || newest->second.first != it->second.sequence)
      return std::unexpected(AdapterError::bad_input(action, "a newer picture of " + app +
                                                                 " was taken since yours; take "
                                                                 "one again (computer.see)"));
    return it->second.shot;
  });
}

// Coordinates are pixels in the owner's last picture, converted to screen positions by that
// picture itself. It ends with see() rather than look(), so the next point has a current picture
// to refer to.
vok_tools::Result<ActionOutput> Computer::point(std::string_view action, const std::string& app,
                                                const Json& input,
                                                const vok_os::sync::CancelToken& cancel) {
  auto picture = own_picture(action, app);
  if (!picture) return std::unexpected(picture.error());
  const Shot shot = std::move(*picture);
  auto x_it = input.find("x");
  auto y_it = input.find("y");
  if (x_it == input.end() || y_it == input.end() || !x_it->is_number() || !y_it->is_number())
    return std::unexpected(
        AdapterError::bad_input(action, "`x` and `y` are pixels in the picture"));
  const double x = x_it->get<double>(), y = y_it->get<double>();
  // The edges are included: in a picture 1280 wide, x = 1280 passes and 1280.5 does not. Writing
  // the test as a negated "inside" also refuses a value that is not a number, for which each
  // comparison is false.
  if (!(x >= 0 && x <= shot.width && y >= 0 && y <= shot.height))
    return std::unexpected(AdapterError::bad_input(
        action, "(" + shortest(x) + ", " + shortest(y) + ") is outside the picture (" +
                    std::to_string(shot.width) + " by " + std::to_string(shot.height) + ")"));
  const ClickKind kind = click_kind(input);
  const auto [sx, sy] = shot.to_screen(x, y);
  // The reported frame is 20 by 20 and centred on the target: a point at 400, 300 gives a frame
  // starting at 390, 290.
  service_->activity(app, std::string(action), ActivityPhase::acting,
                     Frame{sx - 10, sy - 10, 20, 20});
  VOK_TRY(blocking<std::monostate>(
      [&](Screen& s) -> Answer<std::monostate> {
        // The conversion used the window's frame at the time of the picture, so a window since
        // moved or resized would put the click elsewhere. A difference of up to 2 in each value is
        // tolerated. The check precedes in_front(), so a refusal does not bring the app forward.
        Frame now = VOK_TRY(s.window_frame(app));
        if (std::fabs(now.x - shot.frame.x) > 2 || std::fabs(now.y - shot.frame.y) > 2 ||
            std::fabs(now.w - shot.frame.w) > 2 || std::fabs(now.h - shot.frame.h) > 2)
          return std::unexpected(tool(app + "'s window moved since the picture; take a new one"));
        VOK_TRY(in_front(s, app));
        VOK_TRY(s.pointer(kind, sx, sy));
        return std::monostate{};
      },
      cancel));
  service_->hold().sent_input();
  settle(400);
  return see(app, cancel);
}

// Scrolls over an element if `ref` gives a number, otherwise over the app's window. Direction must
// be exactly "up" or "down".
vok_tools::Result<ActionOutput> Computer::scroll(std::string_view action, const std::string& app,
                                                 const Json& input,
                                                 const vok_os::sync::CancelToken& cancel) {
  auto d = input.find("direction");
  const std::string direction = d != input.end() && d->is_string() ? d->get<std::string>() : "";
  if (direction != "up" && direction != "down")
    return std::unexpected(AdapterError::bad_input(action, "`direction` is up or down"));
  double pages = 1;
  if (auto p = input.find("pages"); p != input.end() && p->is_number()) pages = p->get<double>();
  // Clamping happens before the sign is applied, so the amount is never zero and keeps its
  // direction: 0 becomes 0.1, 25 becomes 10, and "up" with 3 pages gives -3.
  pages = std::clamp(pages, 0.1, 10.0);
  std::shared_ptr<Control> handle;
  // A missing or unreadable `ref` is not an error here; the handle stays empty and the window is
  // scrolled. Once a number is read, though, a failed control() lookup ends the call instead of
  // falling back to the window.
  if (auto n = number(action, input)) handle = VOK_TRY(control(action, app, *n, name_of(input)));
  const double amount = direction == "down" ? pages : -pages;
  VOK_TRY(blocking<std::monostate>(
      [&](Screen& s) -> Answer<std::monostate> {
        // An element may have no frame to report, in which case the window's frame is used as
        // well.
        std::optional<Frame> area = handle ? handle->frame() : std::nullopt;
        if (!area) area = VOK_TRY(s.window_frame(app));
        VOK_TRY(in_front(s, app));
        VOK_TRY(s.scroll(*area, amount));
        return std::monostate{};
      },
      cancel));
  service_->hold().sent_input();
  settle(300);
  return look(app, cancel);
}

}  // namespace vok_computer
