/*
 * Builds the window's computer-use service from a worker started on the store folder, two JSON
 * files there and a key object over the given secret store. Constructing the key object reads
 * nothing; the key is fetched, or made, when load_or_create is called. No copy stays in the
 * object, so each call asks the secret store again.
 */
#include "computer_use.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "vok_computer/desktop/reduzuv.hpp"
#include "vok_computer/messages.hpp"
#include "vok_computer/service.hpp"
#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/random.hpp"
#include "vok_net/base64.hpp"

namespace vok_desktop::compose {
namespace {

// The message-safety key: the secret "computer-hazard-v1" of the secret store, 32 random
// bytes in standard base64 made on first use.
class SafetyKey final : public vok_computer::SafetyKey {
 public:
  explicit SafetyKey(std::shared_ptr<vok_connect::secrets::Secrets> secrets)
      : secrets_(std::move(secrets)) {}
  vok_computer::Text<std::array<std::uint8_t, 32>> load_or_create() override {
    // Held across the read and the write, so two first calls on this object cannot each make a key
    // and return different ones.
    std::lock_guard lock(mutex_);
    if (!secrets_) return std::unexpected(std::string("the secret store could not be opened"));
    auto kept = secrets_->get("computer-hazard-v1");
    // A failed read ends here; going on would overwrite a key that may exist.
    if (!kept) return std::unexpected(kept.error().message());
    std::array<std::uint8_t, 32> key{};
    if (*kept) {
      const auto bytes = vok_net::base64_decode(**kept);
      // Text that decodes to, say, 31 bytes is refused and left stored, not replaced.
      if (!bytes || bytes->size() != key.size())
        return std::unexpected(std::string("the Computer safety key is unreadable"));
      std::memcpy(key.data(), bytes->data(), key.size());
      return key;
    }
    if (!vok_core::random::fill(key.data(), key.size()))
      return std::unexpected(std::string("could not create the Computer safety key"));
    const std::string text =
        vok_net::base64(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    // Saved before it is returned: a key that could not be kept is never handed out.
    if (auto set = secrets_->set("computer-hazard-v1", text); !set)
      return std::unexpected(set.error().message());
    return key;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<vok_connect::secrets::Secrets> secrets_;
};

}  // namespace

std::shared_ptr<vok_computer::ComputerService> window_computer(
    const std::filesystem::path& store, std::shared_ptr<vok_connect::secrets::Secrets> secrets) {
  return vok_computer::ComputerService::create(
      vok_computer::desktop::Reduzuv::start(store),
      {.switch_file = store / "computer.json",
       .hazard_file = store / "computer-hazard.json",
       .safety_key = std::make_shared<SafetyKey>(std::move(secrets)),
       .evidence = std::make_shared<vok_computer::ElementMessages>()});
}

}  // namespace vok_desktop::compose
