// The person's ssh configuration as far as the computers list reads it: the host names it
// declares (through every file it includes), and the client's report of how it resolves a
// host ("ssh -G"). The configuration is read, never written; a file that cannot be read adds
// nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vok_reach::config {

// A host as the ssh client resolves it.
struct KnownHost {
  std::string alias;     // the target's host, as typed or declared
  std::string user;      // whom ssh logs in as
  std::string hostname;  // the real host name or address
  std::uint16_t port = 0;

  friend bool operator==(const KnownHost&, const KnownHost&) = default;
};

// Reads `file` (includes relative to `base`) at `depth`, adding the names its Host lines
// declare to `names` in first-seen order; patterns and names a target refuses are skipped.
// Nothing is read past depth 16.
void read(const std::filesystem::path& file, const std::filesystem::path& base, int depth,
          std::vector<std::string>& names);
// The regular files a path pattern with "*" and "?" components matches, names in ascending
// byte order per component; names beginning with "." are never matched by a wildcard.
std::vector<std::filesystem::path> glob(const std::filesystem::path& pattern);
// `read` of `file` at depth 0 into an empty list.
std::vector<std::string> host_names(const std::filesystem::path& file,
                                    const std::filesystem::path& base);
// The user, host name and port of "ssh -G" output; none when one of them is missing or the
// port is not a 16-bit number.
std::optional<KnownHost> parse_resolved(std::string_view alias, std::string_view output);

}  // namespace vok_reach::config
