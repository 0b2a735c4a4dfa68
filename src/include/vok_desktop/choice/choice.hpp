// Choice: the model and the project a person chose, remembered per store folder in
// "reduzuv.json" so that the next start opens the same ones.
//
// File: {"model": text or null, "project": text or null}, both keys always, two-space
// indentation, no line feed at the end. Loading never fails: a missing, unreadable or
// malformed file, or an entry that is not a non-blank text, remembers nothing.
//
// Thread safety: one shared instance per process; readers and setters may run on any thread.
// One reader-writer lock guards model and project together, and a save writes the file
// under it (aside, then renamed over "reduzuv.json"), so saves land in the order the values
// were set and a reader of the file never sees half of one.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"
#include "vok_desktop/error.hpp"

namespace vok_desktop::choice {

// The saved record of "reduzuv.json".
struct Saved {
  std::optional<std::string> model;
  std::optional<std::string> project;
};
VOK_JSON_CODEC(Saved);

class Choice {
 public:
  // The remembered choice of the store folder.
  static std::shared_ptr<Choice> load(const std::filesystem::path& store);

  // The remembered model ("provider:model") and project.
  std::optional<std::string> get() const;
  std::optional<std::string> project() const;

  // Remembers the model (trimmed) and saves. Refuses a text without ":" with "a model is
  // `provider:model`, got `{text}`", changing nothing.
  DesktopResult<void> set(std::string_view model);
  // Remembers the project (trimmed) and saves. Refuses a blank name with "a project has a
  // name".
  DesktopResult<void> set_project(std::string_view name);
  // Writes the file (and its folder, 0700, when missing).
  DesktopResult<void> save();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Choice(std::filesystem::path path) : path_(std::move(path)) {}
  DesktopResult<void> save_locked();  // caller holds lock_ (either side)

  std::filesystem::path path_;
  mutable std::shared_mutex lock_;
  std::optional<std::string> model_;
  std::optional<std::string> project_;
};

}  // namespace vok_desktop::choice
