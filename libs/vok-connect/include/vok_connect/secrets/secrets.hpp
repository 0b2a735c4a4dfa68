// The secret store: text values kept under text keys, out of every other file of the system.
// Callers choose the keys ("account:{id}", "api-key:{provider}", "model-account:{id}").
//
// Implementations are shared through std::shared_ptr and may be called from any thread; every
// call is synchronous (it blocks for the file or the platform store). No implementation logs
// or shows a value, and no error text holds one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_connect/error.hpp"

namespace vok_connect::secrets {

class Secrets {
 public:
  virtual ~Secrets() = default;

  // The value stored under `key`; none when nothing is.
  virtual ConnectResult<std::optional<std::string>> get(std::string_view key) = 0;
  // Stores `value` under `key`, replacing what was there.
  virtual ConnectResult<void> set(std::string_view key, std::string_view value) = 0;
  // Forgets the value under `key` (the store's "delete"; a C++ keyword, hence the name).
  // Removing a key that holds nothing succeeds.
  virtual ConnectResult<void> remove(std::string_view key) = 0;
};

}  // namespace vok_connect::secrets
