// vok_runtime::skills::SkillPackage: an installable package of skills, each a name and its
// files (relative path -> text). The engine keeps the packages registered at assembly and
// tells them apart by `id`.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vok_runtime/error.hpp"

namespace vok_runtime::skills {

struct PackagedSkill {
  std::string name;
  std::map<std::string, std::string> files;  // relative path -> text, in path order
};

struct SkillPackage {
  std::string id;
  std::string name;
  std::string summary;
  std::string publisher;
  std::string version;
  std::vector<PackagedSkill> skills;

  // Nothing, or the Plugin error of the first check that fails: the id (dot-separated
  // labels of "a"-"z", digits and single inner "-", at most 64 bytes each, 128 in all),
  // the metadata lengths and the number of skills (1 to 32), then each skill's name
  // (unique within the package), its SKILL.md and that file's size (64 KiB).
  Status validate() const;
};

}  // namespace vok_runtime::skills
