// What files.list and files.search share: the names they pass over, the folder entries they
// visit (sorted by name, metadata read without following links) and the text of an input.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "access/descriptors.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_files::tool::detail {

// Dot names, office lock files ("~$..."), and build, target, node_modules, __pycache__, dist.
bool skipped(std::string_view name);

struct Seen {
  std::string name;
  struct stat st;
};
// The entries of an open folder sorted by name (bytes), each with its own metadata; entries
// whose metadata cannot be read are left out; an unreadable folder gives none.
std::vector<Seen> entries_of(const vok_files::detail::File& dir);

// `rel` and `name` joined with "/" ("" is the project folder).
std::string joined(std::string_view rel, std::string_view name);

// The text at `key`, trimmed, or empty when missing or not a string.
std::string input_text(const vok_tools::Value& input, std::string_view key);

}  // namespace vok_files::tool::detail
