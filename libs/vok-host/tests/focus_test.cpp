// The check of a reported focus: its whole size, and on map and model surfaces the named
// fields of the selection, each bounded, before text or a line is refused.
#include <gtest/gtest.h>

#include "../src/resource/focus.hpp"
#include "vok_core/json/codec.hpp"

namespace vok_host::resource {
namespace {

using Json = nlohmann::ordered_json;

// Takes a focus through both stages, decoding to the typed Focus and then validate_focus, and
// turns the outcome into one string to compare. A decoding failure carries the prefix "unreadable:
// ", so a case that expects a message of the check cannot pass because its JSON did not decode.
std::string verdict(const Json& focus) {
  auto read = vok_core::json::from_value<vok_core::Focus>(focus);
  if (!read) return "unreadable: " + read.error().message();
  auto checked = validate_focus(*read);
  return checked ? "ok" : checked.error().message();
}

Json on(std::string_view kind, Json selection) {
  return Json{{"surface", {{"kind_tag", kind}, {"title", ""}}},
              {"selection", std::move(selection)}};
}

TEST(FocusCheck, BoundsTheFocusAndTheNamedFieldsOfMapsAndModels) {
  struct Case {
    Json focus;
    // Inside Case this hides the function of the same name; the loop below stands outside the
    // struct, so its call still reaches the function.
    std::string verdict;
  };
  // Exactly the longest label that passes; the table also tries 121 characters, one too many.
  const std::string label(120, 'e');
  // Seventeen plain numbers, one more than the sixteen properties allowed, so the count alone is
  // at fault.
  Json many = Json::object();
  for (int i = 0; i < 17; ++i) many["p" + std::to_string(i)] = i;
  const Case cases[] = {
      {on("file", {{"text", std::string(10'000, 'a')}}), "ok"},
      {on("file", {{"text", std::string(20'000, 'a')}}), "focus exceeds 16 KiB"},
      {on("map", {{"label", label}, {"count", 3}, {"bounds", {1, 2, 3, 4}}}), "ok"},
      // Characters, not bytes: 120 two-byte letters are a label.
      {on("map", {{"label", std::string(121, 'x')}}), "invalid file selection label"},
      {on("map", {{"label",
                   [] {
                     // Ends at 240 bytes for 120 characters, so a limit that counted bytes would
                     // refuse it.
                     std::string s;
                     for (int i = 0; i < 120; ++i) s += "\xc3\xa9";
                     return s;
                   }()}}),
       "ok"},
      {on("map", {{"count", -1}}), "invalid selection number"},
      {on("map", {{"count", 0}}), "ok"},
      {on("map", {{"count", -0.0}}), "ok"},
      {on("map", {{"distance", "3"}}), "invalid selection number"},
      {on("model", {{"points", {1, 2, 3, 4, 5, 6, 7}}}), "invalid selection coordinates"},
      {on("model", {{"points", Json::array()}}), "ok"},
      {on("model", {{"bounds", {-1.5, "2"}}}), "invalid selection coordinates"},
      {on("map", {{"properties", many}}), "file selection exceeds 16 properties"},
      {on("map", {{"properties", {{"a", {1}}}}}), "invalid selection property"},
      {on("map", {{"properties", {{std::string(65, 'k'), 1}}}}), "invalid selection property"},
      {on("map", {{"properties", {{"a", nullptr}, {"b", true}, {"c", 2.5}, {"d", "x"}}}}), "ok"},
      {on("map", {{"properties", 3}}), "invalid selection properties"},
      {on("map", {{"line", 12}, {"count", 1}}), "file selection must use bounded fields"},
      // Named fields first: the unknown one is told before the text.
      {on("map", {{"text", "t"}, {"colour", "red"}}), "unsupported file selection field"},
      {on("map", {{"properties",
                   [] {
                     // Nine values of 256 bytes make 2304 bytes before any key is counted, past 2
                     // KiB (2048), while nine properties stay within the limit of sixteen.
                     Json p = Json::object();
                     for (int i = 0; i < 9; ++i) p["k" + std::to_string(i)] = std::string(256, 'p');
                     return p;
                   }()}}),
       "file selection exceeds 2 KiB"},
      // Only "map" and "model", exactly.
      {on("Map", {{"colour", "red"}, {"line", 3}}), "ok"},
      {Json{{"surface", {{"kind_tag", "map"}}}}, "ok"},
  };
  // A failed expectation does not stop the loop, so one run reports every wrong case. The printed
  // focus is cut to 120 bytes because the largest cases hold thousands of characters.
  for (const Case& c : cases)
    EXPECT_EQ(verdict(c.focus), c.verdict) << c.focus.dump().substr(0, 120);
}

}  // namespace
}  // namespace vok_host::resource
