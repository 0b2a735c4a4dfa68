// Two rewriters of formula text that change references token by token and leave every other
// character as written: `shift` moves relative references as when a formula is copied to
// another cell; `rename_sheet` follows a sheet's new name in the prefixes that name it. A
// formula the lexer does not read comes back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vok_files::formula {

// Relative references moved by (rows, cols); "$" anchors stay; a reference that would land
// before row 1 or column A is left as it was. Rewritten references are upper case.
std::string shift(std::string_view formula, std::int64_t rows, std::int64_t cols);

// Every sheet prefix equal to `old_name` (ASCII case folded) becomes `new_name`, quoted when it
// is not a bare name ('My Sheet'!A1, 'Bob''s'!A1, '2024'!A1).
std::string rename_sheet(std::string_view formula, std::string_view old_name,
                         std::string_view new_name);

}  // namespace vok_files::formula
