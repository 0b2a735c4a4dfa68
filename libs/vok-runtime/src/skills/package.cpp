// Skill packages: the checks a package passes before the engine registers it.
#include "vok_runtime/skills/package.hpp"

#include <set>
#include <string_view>

namespace vok_runtime::skills {

namespace {

// 1 to 64 bytes of "a"-"z", digits and "-", with no "-" at either end and no "--".
bool valid_skill_name(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.front() == '-' || s.back() == '-') return false;
  if (s.find("--") != std::string_view::npos) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Each dot-separated part must pass the skill name rules, so "acme.tools" passes while "a..b"
// fails on its empty middle part.
bool valid_package_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = id.find('.', start);
    // With no further dot the count wraps to a huge value, which substr cuts to the rest of the
    // id.
    if (!valid_skill_name(id.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool within(std::string_view s, std::size_t low, std::size_t high) {
  return s.size() >= low && s.size() <= high;
}

}  // namespace

Status SkillPackage::validate() const {
  if (!valid_package_id(id)) return std::unexpected(AgentError::plugin("Invalid skill package id"));
  // Lengths are in bytes. Of the four texts only `summary` may be empty, as it has just an upper
  // bound.
  if (!within(name, 1, 256) || summary.size() > 1024 || !within(publisher, 1, 256) ||
      !within(version, 1, 128) || skills.empty() || skills.size() > 32)
    return std::unexpected(AgentError::plugin("Invalid skill package metadata"));
  // The views point into `skills`, which stays unchanged for the whole check.
  std::set<std::string_view> names;
  for (const auto& skill : skills) {
    // insert reports false in `second` for a name seen before, so a duplicate fails here as well.
    if (!valid_skill_name(skill.name) || !names.insert(skill.name).second)
      return std::unexpected(AgentError::plugin("Invalid or duplicate packaged skill name"));
    auto doc = skill.files.find("SKILL.md");
    if (doc == skill.files.end())
      return std::unexpected(AgentError::plugin("A packaged skill needs SKILL.md"));
    // The limit applies to each skill's SKILL.md separately: 65536 bytes pass, 65537 do not.
    if (doc->second.size() > 65536)
      return std::unexpected(AgentError::plugin("SKILL.md is too large"));
  }
  return {};
}

}  // namespace vok_runtime::skills
