// The remembered choice (choice.hpp).
#include "vok_desktop/choice/choice.hpp"

#include <fcntl.h>

#include <mutex>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/pretty.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/fs/private_dir.hpp"
#include "vok_os/fs/replace.hpp"

namespace vok_desktop::choice {

namespace json = vok_core::json;

namespace {

constexpr auto kSaved = json::record<Saved>("struct Saved", json::field("model", &Saved::model),
                                            json::field("project", &Saved::project));

// The file is a few dozen bytes; anything far larger is not one of ours, and one grown or
// replaced outside the program would otherwise take its memory at every start.
constexpr std::uint64_t kChoiceFileLimit = 1024 * 1024;

// The text under `key` of an object, when it is a text that is not blank.
std::optional<std::string> remembered(const json::Value& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (vok_core::text::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

VOK_JSON_CODEC_FROM(Saved, kSaved)

std::shared_ptr<Choice> Choice::load(const std::filesystem::path& store) {
  std::shared_ptr<Choice> choice(new Choice(store / "reduzuv.json"));
  json::Value value;  // null when the file is missing, unreadable or not one JSON value
  if (auto file = vok_os::fs::File::open(choice->path_, O_RDONLY | O_NONBLOCK)) {
    if (auto text = vok_os::fs::read_bounded(std::move(*file), kChoiceFileLimit)) {
      if (auto parsed = json::parse(*text)) value = std::move(*parsed);
    }
  }
  choice->model_ = remembered(value, "model");
  choice->project_ = remembered(value, "project");
  return choice;
}

std::optional<std::string> Choice::get() const {
  std::shared_lock lock(lock_);
  return model_;
}

std::optional<std::string> Choice::project() const {
  std::shared_lock lock(lock_);
  return project_;
}

DesktopResult<void> Choice::set(std::string_view model) {
  const std::string_view trimmed = vok_core::text::trim_white_space(model);
  if (trimmed.find(':') == std::string_view::npos)
    return std::unexpected(
        DesktopError(fmt::format("a model is `provider:model`, got `{}`", trimmed)));
  std::unique_lock lock(lock_);
  model_ = std::string(trimmed);
  return save_locked();
}

DesktopResult<void> Choice::set_project(std::string_view name) {
  const std::string_view trimmed = vok_core::text::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(DesktopError("a project has a name"));
  std::unique_lock lock(lock_);
  project_ = std::string(trimmed);
  return save_locked();
}

DesktopResult<void> Choice::save() {
  // Exclusive, so that two saves never write at once and the later value lands last.
  std::unique_lock lock(lock_);
  return save_locked();
}

DesktopResult<void> Choice::save_locked() {
  auto text = json::to_pretty_text(Saved{model_, project_});
  if (!text) return std::unexpected(DesktopError(text.error().message()));
  if (auto made = vok_os::fs::private_dir(path_.parent_path()); !made)
    return std::unexpected(DesktopError(made.error().message()));
  auto temp = path_;
  temp += ".tmp";
  if (auto written = vok_os::fs::write_replace(path_, temp, *text, 0600); !written)
    return std::unexpected(DesktopError(written.error().message()));
  return {};
}

}  // namespace vok_desktop::choice
