// vok_runtime::skills::split_front_matter: the one reader of the block of "key: value"
// entries between two "---" lines at the head of a SKILL.md. It reads plain, quoted and
// block values only and never fails: a text without a readable block has no front matter.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vok_runtime::skills {

// Key -> value; each key held once (a later entry with the same key replaces the earlier).
using FrontMatter = std::map<std::string, std::string>;

struct SplitText {
  FrontMatter front_matter;
  std::string body;  // the text after the block; the whole text when there is none
};

// Splits a SKILL.md text (already valid UTF-8, read within the caller's bound) into its
// front matter and body. Leading byte order marks are skipped. Linear in the text's length.
SplitText split_front_matter(std::string_view text);

}  // namespace vok_runtime::skills
