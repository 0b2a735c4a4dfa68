// vok_runtime::skills::SkillsTool: the tool through which an agent reads the skills its
// catalog listed. Both actions only read (risk "read", reuse "stable"):
//
//   skills.read {name}        the skill's instructions (SKILL.md without its front matter,
//                             clipped to 24,000 characters) and the files beside them (at
//                             most 40 paths, hidden names left out)
//   skills.file {name, path}  one file of the skill's folder, at most 64 KiB, as text
//
// A file is read only inside the skill's folder: the path must be plain names (and "."),
// it must resolve inside the folder's canonical path, and it is then opened from that
// folder one component at a time without following any link, so a link swapped in between
// cannot lead out. The file listing never follows a link and looks at a bounded number of
// entries and depth. Every failure is AdapterError::Tool with a fixed text.
//
// Registered for a turn only when its list of permitted skills is not empty. The tool keeps
// nothing between calls; calls may run at the same time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vok_runtime/skills/catalog.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_runtime::skills {

class SkillsTool final : public vok_tools::Adapter {
 public:
  // Instructions are clipped to this many characters; at most this many files are listed.
  static constexpr std::size_t kMaxInstructions = 24000;
  static constexpr std::size_t kMaxListed = 40;
  // A skill file larger than this is not read.
  static constexpr std::size_t kMaxFile = 65536;

  // The skills permitted for the turn, in discovery order.
  explicit SkillsTool(std::vector<Skill> skills);

  // "skills".
  std::string name() override;
  // skills.read, then skills.file.
  std::vector<vok_tools::ActionDescriptor> actions() override;
  // The same list, made once and shared.
  vok_tools::ActionList action_list() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;

  const std::vector<Skill>& skills() const { return skills_; }

 private:
  std::vector<Skill> skills_;
};

}  // namespace vok_runtime::skills
