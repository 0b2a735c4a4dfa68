// The project's own instruction file (AGENTS.md by default) as a block of a turn's prompt:
// which file counts, how it is cut into heading sections, which sections fit the token
// share (the first always, then the ones sharing most terms with the task), which folders
// below the project have instruction files of their own, and the `RuleRef` of every section
// shown.
//
// Reading is bounded and stays inside the project: only the first 64 KiB of the file are
// read; the file and every folder of the nested search are opened relative to the project
// folder without following symbolic links (a linked AGENTS.md does not count, a linked
// folder is not entered); the nested search lists two levels of folders and at most 4000
// entries, and never enters hidden, dependency or build folders. The file's bytes become
// text by the lossy UTF-8 conversion (each ill-formed sequence one U+FFFD), and so do the
// folder names the nested note lists.
//
// Nothing here fails: an unreadable file or folder is passed over. Pure computation over the
// folder; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/rules/rule_set.hpp"

namespace vok_runtime::rules {

// The instruction block of one project.
struct ProjectInstructions {
  std::string text;  // ready for the prompt
  // One per section shown: the file's configured name, version 0, and the heading title's
  // first 48 characters ("intro" for the part before the first heading).
  std::vector<vok_core::rules::RuleRef> refs;
  std::uint64_t omitted = 0;  // sections not shown

  friend bool operator==(const ProjectInstructions&, const ProjectInstructions&) = default;
};

// One heading section: its title (empty before the first heading) and its lines, heading
// line included, each followed by "\n".
struct Section {
  std::string title;
  std::string body;

  friend bool operator==(const Section&, const Section&) = default;
};

// The sections of a Markdown text. A heading is a line outside fenced blocks (``` or ~~~)
// whose text without leading white space is one to six "#" and a space; its title is the
// rest, trimmed. The part before the first heading is a section with an empty title, left
// out when blank.
std::vector<Section> sections(std::string_view text);

// The instruction block for a turn whose request is `task`, within `share` tokens: the
// first of `names` (in order of preference) that is a non-blank regular file directly in
// `root`, and the note on folders (two levels down) holding a file of one of the names.
// None when neither exists or no usable name is given (names are trimmed; empty ones and
// ones holding "/" or "\" or being "." or ".." are dropped).
std::optional<ProjectInstructions> project_instructions(const std::filesystem::path& root,
                                                        std::span<const std::string> names,
                                                        std::string_view task, std::uint32_t share);

// The file names an instruction block is looked for under when none are configured.
inline constexpr std::string_view kDefaultInstructionFile = "AGENTS.md";
// The token share of the instruction block in a turn.
inline constexpr std::uint32_t kInstructionShare = 1500;

}  // namespace vok_runtime::rules
