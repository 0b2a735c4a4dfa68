// Rules for the names of files the system creates for people (documents, exports,
// snapshots). Names must survive every desktop platform, so the Windows rules apply too:
// no reserved characters, no trailing dot or space, no reserved device names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vok_os::fs {

// Why `name` is not allowed as a file name, or none when it is. The first rule that
// applies answers: "a name is needed"; "names cannot hold < > : \" / \ | ? * or control
// characters"; "names cannot end with a dot or a space"; "that name is reserved by Windows".
std::optional<std::string> name_problem(std::string_view name);

// A name that name_problem accepts, made from any text: white space trimmed, forbidden
// and control characters replaced by "-", trailing dots and spaces removed, "untitled"
// when nothing is left, and "_" put before a reserved device name.
std::string clean_name(std::string_view text);

}  // namespace vok_os::fs
