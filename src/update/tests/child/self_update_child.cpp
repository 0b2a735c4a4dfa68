// A program that updates itself the way the desktop does, for the self-update tests: it clears
// what an interrupted update left, runs one check against the release record at its first
// argument and prints each status as a JSON line.
//   vok_update_self_child ENDPOINT CA_FILE PUBLIC_KEY CURRENT PROGRAM
#include <cstdio>
#include <string>

#include "vok_core/json/value.hpp"
#include "vok_update/native.hpp"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  namespace native = vok_update::native;
  native::UpdaterSettings settings;
  settings.endpoint = argv[1];
  settings.ca_file = argv[2];
  settings.public_key = argv[3];
  settings.current = argv[4];
  settings.program = argv[5];
  native::sweep(settings.program);
  native::events([](const native::Value& v) {
    std::printf("%s\n", v.dump().c_str());
    std::fflush(stdout);
  });
  auto updater = native::release_updater(settings);
  const auto status = native::check_and_install(*updater, settings.current, settings.program,
                                                vok_os::sync::CancelToken::never());
  return status.state == "ready" || status.state == "current" ? 0 : 1;
}
