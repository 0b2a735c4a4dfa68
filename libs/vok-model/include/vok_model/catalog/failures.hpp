// The last failure of each model back end, as the turns met it: the catalog shows it on the
// back end's entry, so a back end whose key is set but whose server does not answer is not
// shown as if all were well. Kept per provider (the name a model selection uses; an account's
// id), process-wide, until a call of that provider works again; the mutex is held only to
// copy or edit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_model/catalog/backend.hpp"

namespace vok_model::catalog {

// Keeps `detail` as the provider's last failure, at the time of the call.
void note_failure(std::string_view provider, std::string detail);
// A call of the provider worked: its last failure is forgotten.
void note_success(std::string_view provider);
std::optional<LastFailure> last_failure(std::string_view provider);

}  // namespace vok_model::catalog
