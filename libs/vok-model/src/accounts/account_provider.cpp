// The account provider's binding of conversations: bound providers stay wrapped.
#include "vok_model/accounts/account_provider.hpp"

namespace vok_model::accounts {

Result<SharedProvider> AccountProvider::for_conversation(std::string_view id) const {
  // A provider that binds conversations (OpenCode Go) hands out bound copies; they stay
  // wrapped so every call still goes through the account.
  auto bound = VOK_TRY(inner_->for_conversation(id));
  if (!bound) return SharedProvider{};
  return SharedProvider(std::make_shared<AccountProvider>(account_, model_, std::move(bound)));
}

}  // namespace vok_model::accounts
