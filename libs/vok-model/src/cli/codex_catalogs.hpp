// The remembered codex model tables, for the tests that need them empty again.
#pragma once

namespace vok_model::cli::detail {

// Forgets the own sign-in's models and every account's.
void forget_codex_catalogs();

}  // namespace vok_model::cli::detail
