// A page channel that keeps what the bridge sends to it, "{channel} {message}" each, and tells
// the bridge the page still listens: the update commands' tests read the statuses from it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vok_desktop/shell/bridge.hpp"

namespace vok_desktop_test {

class StatusChannel final : public vok_desktop::shell::PageChannel {
 public:
  void send(std::int32_t channel, std::string message,
            std::move_only_function<void(bool)> done) override {
    {
      std::lock_guard lock(m_);
      messages_.push_back(std::to_string(channel) + " " + message);
    }
    done(true);
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(m_);
    return messages_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> messages_;
};

}  // namespace vok_desktop_test
