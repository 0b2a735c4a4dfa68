// A program named `drovik` for the overlay's and the permissions' tests: its entry takes the
// helper's, the guide's and the overlay's roles first; otherwise `drovik update '<control>'`
// delivers one control the way the engine does and prints "ok" or the error's message.
#include <cstdio>
#include <string>

#include "drovik_core/cursor_overlay/overlay.hpp"
#include "drovik_macos/system/cursor_overlay.hpp"
#include "drovik_macos/system/roles.hpp"

int main(int argc, char** argv) {
  if (const auto role = drovik_macos::system::roles::enter()) return *role;
  if (argc != 3 || std::string(argv[1]) != "update") {
    std::fprintf(stderr, "usage: drovik update '<control>'\n");
    return 64;
  }
  auto control = drovik_core::cursor_overlay::decode(argv[2]);
  if (!control) {
    std::printf("%s\n", control.error().message().c_str());
    return 1;
  }
  auto updated = drovik_macos::system::cursor_overlay::spawn::update(*control);
  std::printf("%s\n", updated ? "ok" : updated.error().message().c_str());
  return updated ? 0 : 1;
}
