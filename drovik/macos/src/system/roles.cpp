// The role dispatch of a program's entry (roles.hpp).
#include "drovik_macos/system/roles.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "drovik_macos/system/cursor_overlay.hpp"
#include "drovik_macos/system/permissions.hpp"

namespace drovik_macos::system::roles {

namespace {

std::atomic<bool> g_entered{false};

}  // namespace

std::optional<int> enter() {
  g_entered.store(true, std::memory_order_release);
  namespace permissions = drovik_macos::system::permissions;
  if (const auto helped = permissions::permission_helper::helper_from_env()) return *helped;
  if (const auto guided = permissions::permission_guide::guide_from_env()) return *guided;
  auto outcome = cursor_overlay::child::entry_from_env();
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().message().c_str());
    return 2;
  }
  if (*outcome == cursor_overlay::child::Outcome::finished) return 0;
  return std::nullopt;
}

bool served_here() {
  if (g_entered.load(std::memory_order_acquire)) return true;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return !ec && exe.stem() == "drovik";
}

}  // namespace drovik_macos::system::roles
