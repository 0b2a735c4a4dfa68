// The process-wide list of models a vendor has retired (answered 410 for). The model
// catalog leaves them out of the lists it offers. Names compare equal when they match
// after a trailing ":latest" is removed from either.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vok_model::catalog {

void retire(std::string_view provider, std::string_view model);
bool is_retired(std::string_view provider, std::string_view model);
std::vector<std::pair<std::string, std::string>> retired();

}  // namespace vok_model::catalog
