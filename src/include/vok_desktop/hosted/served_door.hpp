// Where the headless server serves, once it does: the origin clients open ("http://host:port",
// none on a Unix socket) and its token file (none without `--tokens`). `serve` opens the door
// once, before the first request is read; the page methods that hand out this runtime's
// address read it. Made by the program's entry and shared by the composition and `serve`.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vok_desktop::hosted {

class ServedDoor {
 public:
  struct Open {
    std::optional<std::string> origin{};
    std::optional<std::filesystem::path> access{};
  };

  void open(Open at);
  // None until `serve` opened it.
  std::optional<Open> get() const;

 private:
  mutable std::mutex lock_;
  std::optional<Open> open_;
};

// The origin of an address line ("http://127.0.0.1:8080/?token=…" gives
// "http://127.0.0.1:8080"); none for a "unix:" line.
std::optional<std::string> origin_of(std::string_view url);

}  // namespace vok_desktop::hosted
