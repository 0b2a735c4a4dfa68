// Folder walks of the files tool and its input texts.
#include "tool/walk.hpp"

#include <algorithm>
#include <array>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/fs/dir.hpp"

namespace vok_files::tool::detail {

// Names are compared exactly and case counts, so "build" is passed over while "Build" and "builds"
// are not.
bool skipped(std::string_view name) {
  constexpr std::array<std::string_view, 5> kNames = {"build", "target", "node_modules",
                                                      "__pycache__", "dist"};
  return name.starts_with('.') || name.starts_with("~$") ||
         std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

std::vector<Seen> entries_of(const vok_files::detail::File& dir) {
  std::vector<Seen> out;
  auto listed = vok_os::fs::entries(dir);
  // A folder that cannot be listed looks the same to the caller as an empty one; no error is
  // passed on.
  if (!listed) return out;
  std::sort(listed->begin(), listed->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& e : *listed) {
    // The metadata is looked up by name before the name is moved into the result; the other order
    // would hand stat_at a moved-from string.
    auto st = vok_files::detail::stat_at(dir, e.name);
    if (!st) continue;
    out.push_back(Seen{std::move(e.name), *st});
  }
  return out;
}

std::string joined(std::string_view rel, std::string_view name) {
  // A name that is not UTF-8 is shown with replacement characters: answers are JSON text.
  const std::string shown = vok_core::text::lossy_utf8(name);
  // Without this case a top-level name would get a leading slash: "" and "a.txt" give "a.txt",
  // "src" and "a.txt" give "src/a.txt".
  if (rel.empty()) return shown;
  return std::string(rel) + "/" + shown;
}

std::string input_text(const vok_tools::Value& input, std::string_view key) {
  if (!input.is_object()) return "";
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return "";
  return std::string(vok_core::text::trim_white_space(it->get_ref<const std::string&>()));
}

}  // namespace vok_files::tool::detail
