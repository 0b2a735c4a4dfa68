// The product account behind the cloud's account port (account_port.hpp).
#include "vok_cloud/account_port.hpp"

#include <utility>

namespace vok_cloud {

AccountPort account_port(vok_account::Account account) {
  AccountPort port;
  port.access_token = [account](const CancelToken& cancel) mutable -> CloudResult<std::string> {
    auto token = account.access_token(cancel);
    if (!token) {
      // The kind picks the branch: this one failure must arrive as the kind that
      // is_not_signed_in() reports.
      if (token.error().kind() == vok_account::AccountError::Kind::not_signed_in)
        return std::unexpected(CloudError::not_signed_in());
      // Every other failure crosses as its message alone, so even one worded like kNotSignedIn
      // stays an ordinary error.
      return std::unexpected(CloudError(token.error().message()));
    }
    return std::move(*token);
  };
  port.signed_in = [account] { return account.status().signed_in(); };
  return port;
}

}  // namespace vok_cloud
