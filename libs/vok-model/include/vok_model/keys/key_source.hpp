// The process-wide key source: the saved API keys and model accounts of the connections
// service, installed once at start-up. api_key() prefers the environment: a variable that
// holds anything besides white space is used unchanged; otherwise the key source's key of
// that name, if a source is installed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/result.hpp"
#include "vok_model/provider_error.hpp"

namespace vok_model::accounts {
struct ModelAccount;
}

namespace vok_model::keys {

class KeySource {
 public:
  virtual ~KeySource() = default;
  // The saved key stored under a variable name ("OPENAI_API_KEY").
  virtual std::optional<std::string> api_key(std::string_view name) const = 0;
  // The configured model accounts.
  virtual vok_core::Expected<std::vector<accounts::ModelAccount>, ProviderError> accounts()
      const = 0;
  // The saved key of a model account, by account id.
  virtual std::optional<std::string> account_key(std::string_view account_id) const = 0;
};

// Installs (or, given nullptr, removes) the process-wide key source.
void install(std::shared_ptr<const KeySource> source);
std::shared_ptr<const KeySource> source();

std::optional<std::string> api_key(std::string_view name);

}  // namespace vok_model::keys
