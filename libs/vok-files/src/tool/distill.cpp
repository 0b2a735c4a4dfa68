// The files distiller: the short text the turn loop keeps of each files result.
#include <nlohmann/json.hpp>

#include "vok_core/text/unicode.hpp"
#include "vok_files/tool/files.hpp"

namespace vok_files::tool {

namespace {

// A value that is no object, a missing key and a non-string all give "", so odd output shortens
// the text instead of throwing.
std::string text_at(const vok_core::json::Value& v, std::string_view key) {
  if (!v.is_object()) return "";
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

vok_runtime::distill::Distiller distill() {
  return [](std::string_view action,
            const vok_core::json::Value& out) -> std::optional<vok_runtime::distill::Distilled> {
    using vok_runtime::distill::Distilled;
    // Trailing white space is trimmed so the version follows directly: "abc\n\n" with version "7"
    // becomes "abc\nversion 7".
    if (action == "files.read")
      return Distilled{std::string(vok_core::text::trim_end_white_space(text_at(out, "text"))) +
                           "\nversion " + text_at(out, "version"),
                       {text_at(out, "path")}};
    if (action == "files.write" || action == "files.edit")
      return Distilled{text_at(out, "summary") + " (version " + text_at(out, "version") + ")",
                       {text_at(out, "path")}};
    if (action == "files.list") {
      std::string text;
      // The order of these tests matters: operator[] on a const value requires the key to exist.
      if (out.is_object() && out.contains("entries") && out["entries"].is_array())
        for (const auto& e : out["entries"])
          text += (text.empty() ? "" : "\n") + text_at(e, "path");
      return Distilled{text.empty() ? "(empty folder)" : text, {}};
    }
    if (action == "files.search") {
      std::string text;
      if (out.is_object() && out.contains("hits") && out["hits"].is_array())
        for (const auto& h : out["hits"])
          if (h.is_string()) text += (text.empty() ? "" : "\n") + h.get<std::string>();
      // Also reached when "hits" is missing or holds no strings.
      if (text.empty()) text = "nothing contains \"" + text_at(out, "query") + "\"";
      // get<bool> throws on any other type, hence the type test before it.
      if (out.is_object() && out.contains("more") && out["more"].is_boolean() &&
          out["more"].get<bool>())
        text += "\n[more matches: narrow the query or the folder]";
      return Distilled{text, {}};
    }
    // Other actions get no distilled text, and the caller must handle the empty result.
    return std::nullopt;
  };
}

}  // namespace vok_files::tool
