// What the model and the approval layer see of the browser tool: names, summaries, risk
// tiers, reuse and input schemas.
#include "vok_browser/browser.hpp"
#include "vok_core/json/value.hpp"
#include "vok_tools/action_cache.hpp"

namespace vok_browser {

namespace {

using vok_core::RiskTier;
using vok_tools::ActionDescriptor;

// Builds the entry for `ref` in both the click and the type schema. It states plain integers,
// though `element_ref` in browser.cpp also takes a number written as text, such as "7" or "[7]".
Json ref_property(const char* description) {
  Json p = Json::object();
  p["type"] = "integer";
  p["description"] = description;
  return p;
}

// `required` is an array of property names and `properties` an object keyed by the same names; a
// name in the first that the second lacks would demand an undescribed input.
Json schema(Json required, Json properties) {
  Json s = Json::object();
  s["type"] = "object";
  s["required"] = std::move(required);
  s["properties"] = std::move(properties);
  return s;
}

// Every action below is made through here, so none can miss the reuse class; only name, summary
// and tier differ per call.
ActionDescriptor action(const char* name, std::string summary, RiskTier risk) {
  ActionDescriptor d = ActionDescriptor::create(name, std::move(summary), risk);
  // The same input can give another answer a moment later, since the page changes between calls.
  d.reuse = vok_core::Reuse::Volatile;
  return d;
}

}  // namespace

// `local_pages` changes only the wording of the summary of browser.open. The rule itself is
// applied when the tool runs, by `open_check` and `landed` in browser.cpp.
std::vector<ActionDescriptor> browser_actions(bool local_pages) {
  std::string open_summary =
      "open a page in a browser and see its text and the elements you can act on, each with a "
      "number";
  if (local_pages)
    open_summary +=
        ". Public pages, and pages on this computer that a process of this project serves "
        "(process.start)";
  Json open_props = Json::object();
  open_props["url"] = Json{{"type", "string"}};
  // Left out of `required`: `flag_input` reads a missing value as false, which means the fresh
  // browser.
  open_props["signed_in"] = Json::object();
  open_props["signed_in"]["type"] = "boolean";
  open_props["signed_in"]["description"] =
      "use the person's signed-in browser (their accounts on sites); default: a fresh browser";
  Json click_props = Json::object();
  click_props["ref"] = ref_property("the element's number from the page's list");
  Json type_props = Json::object();
  type_props["ref"] = ref_property("the field's number from the page's list");
  type_props["text"] = Json::object();
  type_props["text"]["type"] = "string";
  type_props["text"]["description"] = "replaces what the field holds";
  type_props["submit"] = Json{{"type", "boolean"}};

  std::vector<ActionDescriptor> out;
  out.push_back(action("browser.open", std::move(open_summary), RiskTier::Observe)
                    .with_input_schema(schema(Json::array({"url"}), std::move(open_props))));
  // read, back and screenshot get no input schema because `Browser::run` takes nothing from their
  // input.
  out.push_back(action("browser.read", "see the current page again", RiskTier::Observe));
  out.push_back(action("browser.back", "go back one page", RiskTier::Observe));
  out.push_back(action("browser.screenshot",
                       "see the current page as a picture: what the VOK browser view draws now "
                       "(the visible area only). What is on screen, including a signed-in page, "
                       "goes to the model provider, like the page text does",
                       RiskTier::Observe));
  // Mutate, unlike the actions above, because a click can change something on the site.
  out.push_back(action("browser.click", "click an element of the current page, by its number",
                       RiskTier::Mutate)
                    .with_input_schema(schema(Json::array({"ref"}), std::move(click_props))));
  out.push_back(
      action("browser.type",
             "type into a field of the current page, by its number; submit presses Enter",
             RiskTier::Mutate)
          .with_input_schema(schema(Json::array({"ref", "text"}), std::move(type_props))));
  // These six names must stay equal to `kActions` in `Browser::run`, which answers a name outside
  // its list with UnknownAction.
  return out;
}

std::vector<ActionDescriptor> Browser::actions() {
  return *action_list();
}

vok_tools::ActionList Browser::action_list() {
  // Each lambda passes a literal instead of capturing the flag, so neither list depends on which
  // Browser asks first.
  if (service_->local_pages().has_value())
    return vok_tools::made_once([] { return browser_actions(true); });
  return vok_tools::made_once([] { return browser_actions(false); });
}

}  // namespace vok_browser
