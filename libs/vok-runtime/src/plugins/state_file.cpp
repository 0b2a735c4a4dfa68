// The registry's state files: bounded whole reads and owner-only replacing writes.
#include "plugins/state_file.hpp"

#include <fcntl.h>

#include <cstdint>

#include "vok_os/fs/bounded.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/fs/replace.hpp"

namespace vok_runtime::plugins::detail {

namespace {
// Far above any plug-in list or choice list a person keeps.
constexpr std::uint64_t kMaxStateFile = std::uint64_t{16} << 20;
}  // namespace

vok_os::IoResult<std::string> read_state_file(const std::filesystem::path& root,
                                              std::string_view name) {
  auto file = vok_os::fs::File::open(root / name, O_RDONLY);
  if (!file) return std::unexpected(std::move(file).error());
  return vok_os::fs::read_bounded(std::move(*file), kMaxStateFile);
}

Status write_state_text(const std::filesystem::path& root, std::string_view name,
                        std::string_view text) {
  const std::filesystem::path target = root / name;
  std::filesystem::path temp = target;
  temp += ".tmp";
  if (auto written = vok_os::fs::write_replace(target, temp, text, 0600); !written)
    return std::unexpected(AgentError(std::move(written).error()));
  return {};
}

}  // namespace vok_runtime::plugins::detail
