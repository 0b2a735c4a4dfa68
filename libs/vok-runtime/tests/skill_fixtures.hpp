// Skill test fixtures: packages built from a few names, an engine on a scratch store, and
// small file-system helpers for tampering with folders.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_fakes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/skill_package.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_runtime::testing {

inline std::string skill_md(std::string_view name, std::string_view description = "Writes reports",
                            std::string_view body = "Steps.\n") {
  return fmt::format("---\nname: {}\ndescription: {}\n---\n{}", name, description, body);
}

inline skills::PackagedSkill packaged(std::string name,
                                      std::vector<std::pair<std::string, std::string>> more = {}) {
  skills::PackagedSkill skill{.name = name, .files = {{"SKILL.md", skill_md(name)}}};
  for (auto& [path, text] : more) skill.files.emplace(std::move(path), std::move(text));
  return skill;
}

inline skills::SkillPackage package_of(std::string id, std::vector<skills::PackagedSkill> skills,
                                       std::string version = "1.0.0") {
  return {.id = std::move(id),
          .name = "Reports",
          .summary = "",
          .publisher = "Vok",
          .version = std::move(version),
          .skills = std::move(skills)};
}

// The package most tests use: one skill "report" with a nested file.
inline skills::SkillPackage report_package(std::string version = "1.0.0") {
  return package_of("vok.reports", {packaged("report", {{"ref/notes.md", "Notes.\n"}})},
                    std::move(version));
}

inline std::string digest_of(const skills::SkillPackage& package) {
  auto digest = package.digest();
  return digest ? *digest : std::string();
}

// An engine on a scratch store; the store root is `folder.dir.path()`.
struct SkillEngine {
  StoreFolder folder;
  engine::Engine engine = engine::Engine::create(folder.store, vok_tools::Registry());
  const std::filesystem::path& root() const { return folder.dir.path(); }
  std::filesystem::path packages() const { return root() / "skill-packages"; }
};

// Stores one receipt per package (a valid receipt, no release folder), in one write.
inline void put_receipts(const vok_store::Store& store,
                         const std::vector<skills::SkillPackage>& packages, bool active) {
  std::vector<vok_store::RecordEntry> records;
  for (const auto& package : packages) {
    const skills::packages::Receipt receipt{
        .package = package, .digest = digest_of(package), .active = active};
    records.push_back({"skill_package", package.id, "store", *vok_core::json::to_value(receipt)});
  }
  ASSERT_TRUE(store.records().put_all(records));
}

// Packages "p0" .. "p{n-1}", each with one skill "s0" .. .
inline std::vector<skills::SkillPackage> numbered_packages(int n) {
  std::vector<skills::SkillPackage> made;
  for (int i = 0; i < n; ++i)
    made.push_back(package_of(fmt::format("p{}", i), {packaged(fmt::format("s{}", i))}));
  return made;
}

// The refusal's text; empty when the result is a success.
template <class T>
std::string refusal_of(const Result<T>& result) {
  if (result) return "";
  return result.error().message();
}

// The permission bits of a path (links not followed).
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace vok_runtime::testing
