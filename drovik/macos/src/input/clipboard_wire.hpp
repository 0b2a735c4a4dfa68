// What the clipboard helper (helper/clipboard_helper.cpp) and its client
// (input/clipboard.cpp) agree on: the helper's file name, its environment, the build identity
// both sides echo, and the size limits of one exchange. Constants only, so the helper program
// includes it without the engine.
#pragma once

#include <cstddef>
#include <string_view>

namespace drovik_macos::input::clipboard_wire {

inline constexpr std::string_view kHelperName = "drovik-macos-helper";
inline constexpr std::string_view kPathVariable = "DROVIK_MACOS_HELPER_PATH";
inline constexpr std::string_view kModeVariable = "DROVIK_MACOS_HELPER_MODE";
inline constexpr std::string_view kProtocolVariable = "DROVIK_MACOS_HELPER_PROTOCOL";
inline constexpr std::string_view kBuildVariable = "DROVIK_MACOS_HELPER_BUILD";
inline constexpr std::string_view kTokenVariable = "DROVIK_MACOS_HELPER_TOKEN";
inline constexpr std::string_view kOutputFdVariable = "DROVIK_MACOS_HELPER_OUTPUT_FD";
inline constexpr std::string_view kDeadlineVariable = "DROVIK_MACOS_HELPER_DEADLINE_MS";

inline constexpr std::string_view kMode = "clipboard";
inline constexpr std::string_view kProtocol = "1";

// The build identity: version, target triple, the lowest system it runs on (an X11 session).
#if defined(__x86_64__)
inline constexpr std::string_view kBuild = "1.0.2:x86_64-unknown-linux-gnu:x11";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuild = "1.0.2:aarch64-unknown-linux-gnu:x11";
#else
inline constexpr std::string_view kBuild = "1.0.2:unknown-linux-gnu:x11";
#endif

inline constexpr std::size_t kMaxRequestPayload = 67'108'864;  // 64 MiB
inline constexpr std::size_t kMaxHeaderLine = 16'384;
inline constexpr std::size_t kMaxPayloadLen = 67'125'248;     // 64 MiB + 16 KiB
inline constexpr std::size_t kReplyStreamLimit = 67'125'249;  // reading stops at this size

}  // namespace drovik_macos::input::clipboard_wire
