// The web distiller: search results as a numbered list, page reads as their head and the
// first 1,500 characters of their text.
#include "vok_tools/web/distill.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "vok_core/text/utf8.hpp"

namespace vok_tools::web {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kDistilledPageChars = 1500;
constexpr std::size_t kSnippetChars = 200;

// A member read as text; missing or of another type: the empty text.
std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Anything but a non-negative integer counts as 0: a missing member, -1, 3.0 or the text "12".
std::uint64_t count_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Covers a non-negative value that is stored as signed, which the unsigned test above does not
  // match.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return 0;
}

}  // namespace

// Answers the summary and the addresses it mentions. Another action, or a search result without a
// results array, gives nullopt.
std::optional<std::pair<std::string, std::vector<std::string>>> distill(std::string_view action,
                                                                        const Json& result) {
  // The shape of the result is not checked here: missing members read as empty text and 0, so a
  // fetch always yields a summary and exactly one address.
  if (action == "web.fetch") {
    const std::string url = text_of(result, "url");
    const std::string page = text_of(result, "text");
    std::string summary = fmt::format("\"{}\" {} ({} lines):\n{}", text_of(result, "title"), url,
                                      count_of(result, "lines"), clip(page, kDistilledPageChars));
    // Exactly 1500 characters fit whole and get no note; with 1501 the note appears.
    if (vok_core::text::scalar_count(page) > kDistilledPageChars)
      summary +=
          "\n(the rest: get_evidence on this result, path \"text\", with `match` for a passage)";
    return std::pair{std::move(summary), std::vector<std::string>{url}};
  }
  if (action != "web.search" || !result.is_object()) return std::nullopt;
  const auto results = result.find("results");
  if (results == result.end() || !results->is_array()) return std::nullopt;
  const std::string query = text_of(result, "query");
  if (results->empty())
    return std::pair{fmt::format("no results for \"{}\". {}", query, text_of(result, "note")),
                     std::vector<std::string>{}};
  std::string summary = fmt::format("{} result(s) for \"{}\" ({}):", results->size(), query,
                                    text_of(result, "engine"));
  std::vector<std::string> ids;
  std::size_t i = 0;
  // A hit that is not an object still takes a number and an empty address, so entry n of the list
  // always belongs to ids[n - 1].
  for (const Json& hit : *results) {
    const std::string url = text_of(hit, "url");
    summary += fmt::format("\n{}. {} {}", ++i, text_of(hit, "title"), url);
    if (const std::string snippet = text_of(hit, "snippet"); !snippet.empty())
      summary += "\n   " + clip(snippet, kSnippetChars);
    ids.push_back(url);
  }
  return std::pair{std::move(summary), std::move(ids)};
}

}  // namespace vok_tools::web
