// Whether a process is an application built on the Chromium Embedded Framework or Electron,
// told from the files its program ships with. Linux has no application bundles: such an
// application's folder is the one its executable sits in, beside the engine it brings.
//
// detect_chromium is true when every step holds, false otherwise (it never fails):
//   1. the process's executable path is known (process::executable_path);
//   2. the executable's folder can be listed (entries that cannot be read are skipped);
//   3. an entry's name, as UTF-8 with invalid sequences replaced, is exactly "libcef.so" (the
//      Chromium Embedded Framework's library), or the folder's "resources" folder holds an
//      entry named exactly "app.asar" or "default_app.asar" (Electron links its framework into
//      the program itself and carries the application as that archive). The listing stops at
//      the first match; names are compared byte for byte, so "LibCef.so" is no marker.
#pragma once

#include <sys/types.h>

namespace drovik_macos::renderer_kind {

bool detect_chromium(pid_t pid);

}  // namespace drovik_macos::renderer_kind
