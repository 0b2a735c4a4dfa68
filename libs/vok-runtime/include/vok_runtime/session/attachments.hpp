// Stored files a chat message names: the marker "art:" followed by 8 to 64 ASCII hexadecimal
// digits (an artifact id or its beginning). Before a turn whose work runs in another project
// than the conversation's own, Session::prepare_artifacts copies the records of the named
// artifacts that project lacks from the conversation's project into it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vok_runtime/error.hpp"

namespace vok_runtime::session {

// Different references one message may carry.
inline constexpr std::size_t kMaxReferences = 32;

// The digit strings of the references in `text`, in the order they first appear, without
// repeats (compared exactly: the same digits in two cases count twice). The marker counts
// anywhere, also inside a word; a run of more than 64 digits is no reference. More than 32
// references fail with NotAllowed "pass at most 32 files in one message".
Result<std::vector<std::string>> artifact_references(std::string_view text);

}  // namespace vok_runtime::session
