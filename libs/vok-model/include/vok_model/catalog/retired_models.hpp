// The process-wide list of models a vendor has retired (answered 410 for), kept for the
// life of the process so that the catalog stops offering them. Names compare equal when
// they match after one trailing ":latest" is removed from either; providers compare
// exactly. The list only grows; its mutex is held for the whole of each call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vok_model/catalog/backend.hpp"

namespace vok_model::catalog {

void retire(std::string_view provider, std::string_view model);
// Removes from every entry's `models` and `model_options` the models retired for the
// entry's `provider`, keeping order; nothing else of an entry changes.
void without_retired(std::vector<Backend>& entries);

}  // namespace vok_model::catalog
