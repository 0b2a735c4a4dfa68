// This program as a server on another computer: how it is run there (`Contract`, the serve
// contract of the install driver), the server build to copy there (`build_for`), its version
// line, and whether the running program is such an installed server build (`installed_here`).
//
// The server build for a Linux computer of this computer's processor is this very program:
// its executable copied into the store's "server-builds" folder (a temporary file renamed into
// place, its SHA-256 computed on the copy), so the file streamed to the other computer cannot
// change under the copy; the programs it runs from its own folder (`companions`, its PDF
// reader) are copied beside it the same way and installed beside it there. The build for the
// other Linux processor comes from the release service (`ServerBuilds`): downloaded once per
// version into "vok-desktop-<version>-<triple>" of that folder (the application's version,
// `kAppVersion`, as both copies are named), through the same name with ".part" added, and
// used only when its SHA-256 is the one this program carries for it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_desktop/error.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_reach/setup.hpp"

namespace vok_desktop::computers {

class Contract final : public vok_reach::setup::ServeContract {
 public:
  std::string name() const override;  // "vok-desktop"
  std::vector<std::string> serve_args(std::string_view socket) const override;
  std::vector<std::string> token_args(std::string_view token_name) const override;
  std::vector<std::string> revoke_args(std::string_view token_name) const override;
  std::vector<std::string> version_args() const override;                 // "--version"
  std::vector<std::pair<std::string, std::string>> env() const override;  // none
  std::optional<std::string> store() const override;
  // The first line of the output that is not blank, trimmed.
  std::optional<std::string> version_of(std::string_view output) const override;
  std::optional<std::string> token_of(std::string_view output) const override;
};

// "vok-desktop 0.21.0", what `--version` prints.
std::string version();

// Whether `program` (this process's executable) is the server build installed under the
// contract's name: its path ends with ".local/share/vok-desktop/vok-desktop".
bool installed_here(const std::filesystem::path& program);

// A build for the facts of another computer, or why there is none; `cancel` (the program's
// stop) ends a download under way ("the download stopped").
using BuildSource = std::function<DesktopResult<vok_reach::setup::Build>(
    const vok_reach::setup::Facts&, const vok_os::sync::CancelToken& cancel)>;

// Where the server builds of this version for the other processors come from: the release
// service's base address (its path "/reduzuv"; a build is at base + "/<kAppVersion>/vok-desktop-"
// + triple) and, by target triple, the SHA-256 the build must have (64 lower-case hex
// digits). A triple without a digest has no build: nothing is downloaded for it.
struct ServerBuilds {
  std::string base;
  std::map<std::string, std::string, std::less<>> pinned;
};
// The release service and the digests this program was built with.
ServerBuilds server_builds_of_this_build();

// The body of a GET of `address` (redirects followed) written to `cache` through the same name
// with ".part" added, renamed into place once whole; "{address} answered {status}" for a status
// outside 200 to 299, "the download stopped" when `cancel` fired, else the client's or the
// file's error (a ".part" file may stay; the file at `cache` is as it was).
DesktopResult<void> download(const std::string& address, const std::filesystem::path& cache,
                             const vok_os::sync::CancelToken& cancel);

// The build source of this program for the store folder `store`, copying `program` (this
// process's executable) and each of its companions found beside it (one it lacks is not
// carried: the other computer then lacks it as this one does), and downloading the build of
// the other Linux processor from `builds` (it carries no companions).
BuildSource build_for(std::filesystem::path store, std::filesystem::path program,
                      ServerBuilds builds = server_builds_of_this_build());

// The names of the programs this one runs from its own folder, installed beside it on another
// computer and removed with it: "vok-pdf-text".
std::vector<std::string> companions();

// The target triple of this computer's processor ("x86_64-unknown-linux-gnu", ...).
std::string_view this_triple();

}  // namespace vok_desktop::computers
