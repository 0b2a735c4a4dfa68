// The product account as the cloud handle's `AccountPort`: its access token (the account's
// own error text when it has none, `CloudError::not_signed_in` when nobody is, its saved record
// gone or ended by the service) and its sign-in status.
#pragma once

#include "vok_account/account.hpp"
#include "vok_cloud/cloud.hpp"

namespace vok_cloud {

AccountPort account_port(vok_account::Account account);

}  // namespace vok_cloud
