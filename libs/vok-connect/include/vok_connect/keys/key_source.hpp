// KeySource: the saved API keys and model accounts of the connections, as the model layer
// reads them. Whoever builds the model providers hands one to them (the model layer's
// `ProviderSettings::keys`); there is no process-wide source. The model layer asks the
// environment first and the source second, so a key set in the environment always wins.
//
// Implementations are shared through std::shared_ptr and may be called from any thread at
// any time, also concurrently. No key ever appears in an error text or a log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_connect/error.hpp"

namespace vok_connect::keys {

class KeySource {
 public:
  virtual ~KeySource() = default;

  // The saved key stored under a variable name ("OPENAI_API_KEY"); none when there is none.
  virtual std::optional<std::string> api_key(std::string_view name) const = 0;
  // The ids of the configured model accounts (provider "~" account).
  virtual ConnectResult<std::vector<std::string>> account_ids() const = 0;
  // The saved key of a model account, by account id; none when there is none.
  virtual std::optional<std::string> account_key(std::string_view account_id) const = 0;
};

using SharedKeySource = std::shared_ptr<const KeySource>;

}  // namespace vok_connect::keys
