// A program named `drovik` for the overlay's and the permissions' tests: the only kind of
// program that starts an agent cursor overlay, a permission helper or the permission guide.
// Started with the helper's, the guide's or the overlay's variables it is that; otherwise
// `drovik update '<control>'` delivers one control the way the engine does and prints "ok"
// or the error's message.
#include <cstdio>
#include <string>

#include "drovik_core/cursor_overlay/overlay.hpp"
#include "drovik_macos/system/cursor_overlay.hpp"
#include "drovik_macos/system/permissions.hpp"

int main(int argc, char** argv) {
  namespace overlay = drovik_macos::system::cursor_overlay;
  namespace permissions = drovik_macos::system::permissions;
  if (const auto helped = permissions::permission_helper::helper_from_env()) return *helped;
  if (const auto guided = permissions::permission_guide::guide_from_env()) return *guided;
  auto outcome = overlay::child::entry_from_env();
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().message().c_str());
    return 2;
  }
  if (*outcome == overlay::child::Outcome::finished) return 0;
  if (argc != 3 || std::string(argv[1]) != "update") {
    std::fprintf(stderr, "usage: drovik update '<control>'\n");
    return 64;
  }
  auto control = drovik_core::cursor_overlay::decode(argv[2]);
  if (!control) {
    std::printf("%s\n", control.error().message().c_str());
    return 1;
  }
  auto updated = overlay::spawn::update(*control);
  std::printf("%s\n", updated ? "ok" : updated.error().message().c_str());
  return updated ? 0 : 1;
}
