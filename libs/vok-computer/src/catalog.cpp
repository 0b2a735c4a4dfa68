// The computer tool's action table (actions.hpp): the fourteen actions with their summaries,
// tiers, reuse, input schemas, what each call needs before it runs and its handler; and the
// catalog the model and the approval layer see, made of the rows.
#include <algorithm>

#include "computer/actions.hpp"
#include "vok_computer/computer.hpp"
#include "vok_core/json/value.hpp"

namespace vok_computer {

namespace {

using Json = vok_core::json::Value;
using vok_core::Reuse;
using vok_core::RiskTier;
using vok_tools::ActionDescriptor;

// Shared by each schema below that takes an app, so the model reads the same wording for it
// everywhere; a change here changes all of those schemas at once.
Json app_property() {
  return Json{{"type", "string"}, {"description", "the app's name, as computer.apps lists it"}};
}
// The number is an `Element::ref`, which counts from 1 within one look, so it means something only
// together with that look. The schema sets no minimum: 0 or a negative integer fits the type, and
// range is not checked here.
Json element_number() {
  return Json{{"type", "integer"},
              {"description", "the element's number from your last computer.look"}};
}
// Travels beside the element number as a second statement of which element is meant. Where a
// schema lists it as required, an unnamed element is still reachable: the key must be present, but
// its value may be the empty string.
Json element_name() {
  return Json{
      {"type", "string"},
      {"description", "the element's name as computer.look listed it (empty if it has none)"}};
}
// Builds a one-type property. A null `description` leaves the key out instead of writing an empty
// one: typed("boolean") gives {"type": "boolean"}, while typed("number", "how far") also carries
// "description".
Json typed(const char* type, const char* description = nullptr) {
  Json p{{"type", type}};
  if (description) p["description"] = description;
  return p;
}

// Wraps properties into an object schema. For example, schema({"app"}, {{"app", app_property()}})
// gives "type": "object", "required": ["app"] and "properties" with the single key "app". The two
// lists are not checked against each other, so a name in `required` that is misspelled or absent
// from `props` goes through unnoticed.
Json schema(std::vector<const char*> required, std::vector<std::pair<const char*, Json>> props) {
  Json s = Json::object();
  s["type"] = "object";
  // With nothing required the key is left out altogether, not written as an empty array;
  // "properties" is written even when it is empty.
  if (!required.empty()) {
    Json r = Json::array();
    for (const char* k : required) r.push_back(k);
    s["required"] = std::move(r);
  }
  Json p = Json::object();
  // `props` is this function's own copy, so its values can be moved out; the loop binds by
  // non-const reference for that reason.
  for (auto& [k, v] : props) p[k] = std::move(v);
  s["properties"] = std::move(p);
  return s;
}

// Yields an object schema with empty "properties" and no "required". It also serves
// computer.active_window, whose app comes from the remembered one and not from the input.
Json no_input() {
  return schema({}, {});
}

Json app_input() {
  return schema({"app"}, {{"app", app_property()}});
}

// "double" and "right" stay out of the required list, so a plain click sends neither. The schema
// does not exclude both being true in one call; choosing between them is left to the handler.
Json click_input() {
  return schema({"app", "ref", "name"}, {{"app", app_property()},
                                         {"ref", element_number()},
                                         {"name", element_name()},
                                         {"double", typed("boolean")},
                                         {"right", typed("boolean")}});
}

// "text" is required but has no minimum length, so an empty string fits the schema; as a
// `ReplaceText`, empty text clears the field.
Json type_input() {
  return schema({"app", "ref", "name", "text"},
                {{"app", app_property()},
                 {"ref", element_number()},
                 {"name", element_name()},
                 {"text", typed("string", "replaces what the field holds")}});
}

Json keys_input() {
  return schema({"app", "keys"}, {{"app", app_property()}, {"keys", typed("string")}});
}

// "path" is optional because leaving it out is a use of its own: the action then lists menus
// instead of choosing an item.
Json menu_input() {
  return schema({"app"}, {{"app", app_property()},
                          {"path", typed("string",
                                         "menu names joined by >, e.g. File > "
                                         "Export as PDF\u2026")}});
}

// "x" and "y" are pixels of the picture, not screen points; the picture is scaled, and
// `Shot::to_screen` is the conversion between the two. Their type is "number", so fractions fit.
// "what" is optional and describes the spot for the person, not for finding it.
Json point_input() {
  return schema(
      {"app", "x", "y"},
      {{"app", app_property()},
       {"x", typed("number", "pixels from the picture's left edge")},
       {"y", typed("number", "pixels from the picture's top edge")},
       {"what",
        typed("string", "what is at that spot, in a few words (the person sees it when asked)")},
       {"double", typed("boolean")},
       {"right", typed("boolean")}});
}

Json scroll_input() {
  // `typed` knows only a type and a description, so the property is built apart in order to add
  // its list of allowed values.
  Json direction = typed("string");
  direction["enum"] = Json::array({"up", "down"});
  // Unlike in the click and type schemas, "ref" and "name" are optional here: without them the
  // call is about the window as a whole.
  return schema({"app", "direction"},
                {{"app", app_property()},
                 {"direction", std::move(direction)},
                 {"pages", typed("number", "how far, in window heights (default 1)")},
                 {"ref", element_number()},
                 {"name", element_name()}});
}

// All seven keys are required. The conversation and the composer each get their own number and
// name pair, so a call has to point at both elements and cannot name the recipient alone.
Json draft_input() {
  return schema(
      {"app", "recipient", "conversation_ref", "conversation_name", "composer_ref", "composer_name",
       "text"},
      {{"app", app_property()},
       {"recipient", typed("string", "the exact conversation recipient shown by computer.look")},
       {"conversation_ref", element_number()},
       {"conversation_name", element_name()},
       {"composer_ref", element_number()},
       {"composer_name", element_name()},
       {"text", typed("string", "the exact message to draft")}});
}

// No element numbers are taken: the call repeats the recipient and the text, which must match the
// draft already staged.
Json send_input() {
  return schema({"app", "recipient", "text"},
                {{"app", app_property()},
                 {"recipient", typed("string", "the exact recipient named in the staged draft")},
                 {"text", typed("string", "the exact staged message")}});
}

// Takes the same three required keys as `send_input`; just the descriptions differ.
Json cancel_input() {
  return schema({"app", "recipient", "text"},
                {{"app", app_property()},
                 {"recipient", typed("string")},
                 {"text", typed("string", "the exact staged message to clear")}});
}

ActionDescriptor descriptor(const Computer::Action& a);

}  // namespace

// Each row is filled by position: name, summary, tier, reuse, schema builder, where the app comes
// from, hazard check, a flag, handler. A value put in the wrong place may still compile when the
// types agree, so keep the order. `find` and `computer_actions` both read these rows, so adding
// one here is enough for both to see it.
const std::vector<Computer::Action>& Computer::table() {
  using Input = const Json&;
  using Cancel = const vok_os::sync::CancelToken&;
  using Out = vok_tools::Result<vok_tools::ActionOutput>;
  // Built once, on the first call, and kept until the program ends. Callers may therefore hold
  // references and pointers to rows, as `find` hands out.
  static const std::vector<Action> rows = {
      {"computer.apps", "list the apps open on this computer", RiskTier::Observe, Reuse::Volatile,
       no_input, AppFrom::none, HazardCheck::none, false,
       [](Computer& c, std::string_view, const std::string&, Input, Cancel cancel) {
         // The one handler that passes on nothing but the cancel token: its row has AppFrom::none,
         // so there is no app to act on.
         return c.list_apps(cancel);
       }},
      {"computer.active_window",
       "read the remembered app's front window name and identifier, without reading its "
       "contents or controls",
       RiskTier::Mutate, Reuse::Volatile, no_input, AppFrom::remembered, HazardCheck::none, true,
       [](Computer& c, std::string_view, const std::string& app, Input, Cancel cancel) {
         return c.active_window(app, cancel);
       }},
      {"computer.look",
       "see an app's front window: its text and the elements you can act on, each with a "
       "number",
       RiskTier::Mutate, Reuse::Volatile, app_input, AppFrom::input, HazardCheck::none, true,
       [](Computer& c, std::string_view, const std::string& app, Input, Cancel cancel) {
         // Looking changes nothing by its summary, yet the row has the Mutate tier; computer.apps
         // alone is Observe. Its hazard check is none, where click, type and keys have refuses.
         return c.look(app, cancel);
       }},
      {"computer.open",
       "start an app on this computer, or bring it to the front. When the person names an app, "
       "use it here, not its website",
       RiskTier::Mutate, Reuse::Auto, app_input, AppFrom::input, HazardCheck::refuses, true,
       [](Computer& c, std::string_view, const std::string& app, Input, Cancel cancel) {
         return c.open_app(app, cancel);
       }},
      {"computer.click",
       "press an element of an app (a button, a link, a row, an item), by its number and name; "
       "double opens it (a file, a chat), right shows its menu",
       RiskTier::Mutate, Reuse::Auto, click_input, AppFrom::input, HazardCheck::refuses, true,
       [](Computer& c, std::string_view action, const std::string& app, Input input,
          Cancel cancel) -> Out { return c.click_or_type(action, app, input, cancel); }},
      {"computer.type",
       "type into a field of an app, by its number and name. This never submits a message",
       RiskTier::Mutate, Reuse::Auto, type_input, AppFrom::input, HazardCheck::refuses, true,
       [](Computer& c, std::string_view action, const std::string& app, Input input,
          Cancel cancel) -> Out { return c.click_or_type(action, app, input, cancel); }},
      {"computer.keys",
       "press a key or shortcut in an app: return, escape, tab, cmd+s, cmd+shift+n. Never use "
       "this to submit a message; use computer.draft and computer.send",
       RiskTier::Mutate, Reuse::Auto, keys_input, AppFrom::input, HazardCheck::refuses, true,
       [](Computer& c, std::string_view action, const std::string& app, Input input,
          Cancel cancel) -> Out { return c.press_keys(action, app, input, cancel); }},
      {"computer.menu",
       "use an app's menu bar: a path to an item (\"File > Export as PDF\u2026\") chooses it; a "
       "path to a menu, or none, lists its items and their shortcuts",
       RiskTier::Mutate, Reuse::Auto, menu_input, AppFrom::input, HazardCheck::refuses, true,
       [](Computer& c, std::string_view, const std::string& app, Input input,
          Cancel cancel) -> Out { return c.choose_menu(app, input, cancel); }},
      {"computer.see",
       "a picture of an app's window, for when computer.look shows little (a canvas, a game, a "
       "video app); computer.point then clicks a spot in it",
       RiskTier::Mutate, Reuse::Volatile, app_input, AppFrom::input, HazardCheck::none, true,
       [](Computer& c, std::string_view, const std::string& app, Input, Cancel cancel) {
         return c.see(app, cancel);
       }},
      {"computer.point",
       "click a spot in your last picture of an app (computer.see), by its pixel position; "
       "double opens, right shows a menu",
       RiskTier::Mutate, Reuse::Auto, point_input, AppFrom::input, HazardCheck::refuses, true,
       [](Computer& c, std::string_view action, const std::string& app, Input input,
          Cancel cancel) -> Out { return c.point(action, app, input, cancel); }},
      {"computer.scroll",
       "scroll an app's window, or the part of it holding an element, to see more",
       RiskTier::Mutate, Reuse::Auto, scroll_input, AppFrom::input, HazardCheck::refuses, true,
       [](Computer& c, std::string_view action, const std::string& app, Input input,
          Cancel cancel) -> Out { return c.scroll(action, app, input, cancel); }},
      {"computer.draft",
       "draft a message in a native app after its accessibility tree proves the exact "
       "conversation and composer. This does not send",
       RiskTier::Mutate, Reuse::Auto, draft_input, AppFrom::input, HazardCheck::refuses, false,
       [](Computer& c, std::string_view, const std::string& app, Input input,
          Cancel cancel) -> Out { return c.draft_message(app, input, cancel); }},
      {"computer.send",
       "send the exact staged draft to the exact recipient, then prove a new outgoing message. "
       "Never retry an unconfirmed send",
       RiskTier::Mutate, Reuse::Auto, send_input, AppFrom::input, HazardCheck::read, false,
       [](Computer& c, std::string_view, const std::string& app, Input input,
          Cancel cancel) -> Out { return c.send_message(app, input, cancel); }},
      {"computer.cancel",
       "clear the exact unchanged staged draft. If the person edited it, VOK refuses and asks "
       "for manual cleanup",
       RiskTier::Mutate, Reuse::Auto, cancel_input, AppFrom::input, HazardCheck::read, true,
       [](Computer& c, std::string_view, const std::string& app, Input input,
          Cancel cancel) -> Out { return c.cancel_message(app, input, cancel); }},
  };
  return rows;
}

// Compares the whole name exactly, prefix and case included: "computer.click" finds its row,
// "click" gives null. The pointer leads into the static table, so it stays valid and must not be
// freed.
const Computer::Action* Computer::find(std::string_view action) {
  const auto& rows = table();
  const auto it = std::ranges::find(rows, action, &Action::name);
  return it == rows.end() ? nullptr : &*it;
}

namespace {

ActionDescriptor descriptor(const Computer::Action& a) {
  // The row holds a function, not a finished schema, so `a.input()` builds a new schema for each
  // descriptor.
  ActionDescriptor d =
      ActionDescriptor::create(std::string(a.name), a.summary, a.risk).with_input_schema(a.input());
  d.reuse = a.reuse;
  // Every action but the listing of apps passes the run gates, under one grant per turn.
  if (a.app != AppFrom::none) {
    // The key is the fixed word "computer" and not the action's name, so computer.look and
    // computer.click share it; computer.apps skips this block.
    d = std::move(d).grant_per("computer", {});
    d.once_a_turn = true;
  }
  return d;
}

}  // namespace

// Descriptors come out in table order and are built anew on each call, so the caller owns the
// result and may change it without touching the table.
std::vector<ActionDescriptor> computer_actions() {
  std::vector<ActionDescriptor> out;
  for (const Computer::Action& a : Computer::table()) out.push_back(descriptor(a));
  return out;
}

}  // namespace vok_computer
