// Settings: what a built facade reports of itself (Vok::settings): the options the
// application gave its builder and the settings the builder read from the environment, once,
// when it built the facade. Turns take them from here; nothing below the facade reads the
// environment for them.
//
// JSON form, keys in this order: "store_root" (text; a path that is not valid UTF-8 cannot
// be written), "context_budget" (number or null), "max_steps", "planner", "critic",
// "allow_mutate". The settings read from the environment are not part of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "vok_core/json/declare.hpp"
#include "vok_model/resilience/retry_policy.hpp"

namespace vok_sdk {

struct Settings {
  std::filesystem::path store_root;  // the root of the engine's store, as the store reports it
  std::optional<std::uint32_t> context_budget;  // the option, else VOK_CTX_BUDGET
  std::uint64_t max_steps = 0;
  // The largest message a turn is asked with, in bytes; a larger one is refused. Not part
  // of the JSON form.
  std::uint64_t max_message_bytes = 1 << 20;
  bool planner = false;
  bool critic = false;
  bool allow_mutate = false;

  // Read from the environment when the facade was built.
  std::uint64_t preload = 2;              // VOK_PRELOAD_ACTIONS: actions loaded at a turn's start
  bool ready_list = true;                 // VOK_READY_LIST: the list of loaded actions is shown
  bool inline_rows = true;                // VOK_INLINE_ROWS: small result arrays shown inline
  std::uint32_t whole_result_tokens = 0;  // VOK_WHOLE_RESULT_TOKENS (the default profile's)
  vok_model::resilience::RetryPolicy retry{};  // VOK_MODEL_RETRIES, VOK_MODEL_OFFLINE_S
  std::chrono::seconds stop_grace{25};         // VOK_STOP_GRACE_SECS: shutdown's wait

  friend bool operator==(const Settings&, const Settings&) = default;
};
VOK_JSON_CODEC(Settings);

}  // namespace vok_sdk
