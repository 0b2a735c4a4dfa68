// The process-wide count of leases per model account: how many requests, set-up steps or
// sign-ins use an account now. The model layer's `Lease` raises and lowers the counts; the
// model-account store reads them to refuse changing or removing an account in use. The
// table sits here, below both, so that each reads the same counts.
//
// One mutex guards the table and is held only for the map update or read. An id has an
// entry only while its count is above 0.
#pragma once

#include <cstddef>
#include <string_view>

namespace vok_connect::model_accounts {

// The number of leases the account holds now; 0 when none.
std::size_t active(std::string_view id);
// Adds one lease.
void add_lease(std::string_view id);
// Sets the count to 1 when the account holds no lease and answers true; false (nothing
// counted) when it holds one.
bool take_sole_lease(std::string_view id);
// Removes one lease; an id without leases is left alone.
void release_lease(std::string_view id);

}  // namespace vok_connect::model_accounts
