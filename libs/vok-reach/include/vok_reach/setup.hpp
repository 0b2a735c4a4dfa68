// Installing a runtime server on another computer over ssh: what the program to install says
// about itself (`ServeContract`), what the other computer is (`Facts`), where the program
// lives there (`Paths`), the build to copy (`Build`), and the driver `setup` that connects,
// looks, installs (each copy's digest checked on the other computer before it replaces the
// program or its companion files), starts the service (a systemd user unit where a user manager
// answers, else `nohup` with a pid file) and pairs.
//
// Everything done there is a shell script or a command line run through the session; every
// argument is a positional parameter of the script, never text spliced into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_reach/failure.hpp"
#include "vok_reach/ssh.hpp"

namespace vok_reach::setup {

// What the installed program tells about itself. Implemented by the program that installs
// its own server build.
class ServeContract {
 public:
  virtual ~ServeContract() = default;
  // File, folder and unit name.
  virtual std::string name() const = 0;
  virtual std::vector<std::string> serve_args(std::string_view socket) const = 0;
  virtual std::vector<std::string> token_args(std::string_view token_name) const = 0;
  virtual std::vector<std::string> revoke_args(std::string_view token_name) const = 0;
  virtual std::vector<std::string> version_args() const = 0;
  virtual std::vector<std::pair<std::string, std::string>> env() const = 0;
  // The store folder relative to the home folder that removal may delete; none: never.
  virtual std::optional<std::string> store() const = 0;
  virtual std::optional<std::string> version_of(std::string_view output) const = 0;
  virtual std::optional<std::string> token_of(std::string_view output) const = 0;
};

enum class Tri : std::uint8_t { no, yes, undetermined };

struct Facts {
  std::string home;
  std::string user;
  std::string uname;  // "uname -sm"
  std::string os;     // "linux", "macos", else the first word
  std::string arch;   // "x86_64", "aarch64", else the second word
  std::optional<std::string> libc;
  std::optional<std::uint64_t> disk;  // free KiB of the home file system
  bool systemd = false;               // a systemd user manager answers
  Tri linger = Tri::undetermined;
  Tri forwarding = Tri::undetermined;
  bool installed = false;
  std::optional<std::string> sha256;
  std::optional<std::string> version;
  bool supported = false;
};

// The remote file layout of the program named `name` under `home`.
struct Paths {
  std::string dir, program_path, state, sock_dir, socket, pid_file, log_file, unit_dir, unit_file,
      unit_name;
  static Paths make(std::string_view home, std::string_view name);
};

// A file the program runs from its own folder, installed beside it under `name` (named like
// the program: 1 to 40 of [A-Za-z0-9._-], beginning with a letter or digit) and checked by its
// digest as the program is.
struct Companion {
  std::string name;
  std::filesystem::path path;
  std::string sha256;  // 64 hex digits
};

// The server build to install: the program and the files it runs from its folder.
struct Build {
  std::filesystem::path path;
  std::string sha256;   // 64 hex digits
  std::string version;  // the version line the program prints
  std::vector<Companion> companions{};
};

// What a successful setup did.
struct Started {
  Facts facts;
  std::string socket;  // where the service listens
  bool installed = false;
  bool restarted = false;
  std::optional<std::vector<std::string>> linger_command{};  // to run in a terminal
  std::optional<std::string> token{};
};

// The facts script's output read; `home` as given.
Facts read_facts(const ServeContract& contract, std::string home, std::string_view output);
// The contract's name when it can name a file there (1 to 40 of [A-Za-z0-9._-], beginning
// with a letter or digit) and its environment can be set; else the step's failure.
Reached<std::string> checked_name(const ServeContract& contract, Step step);
// The words that run the installed program with `args` ("env" and its pairs first when the
// contract has an environment).
std::vector<std::string> program(const ServeContract& contract, const Paths& paths,
                                 std::span<const std::string> args);
// A store folder relative to the home folder that removal may delete: no leading "/", no
// empty, "." or ".." part.
Reached<std::string> checked_store(std::string_view store, Step step);
// The systemd user unit of the service.
std::string unit_text(const ServeContract& contract, const Paths& paths);
// A word quoted for a unit file's command line.
std::string unit_quote(std::string_view word);

// Connects, looks, installs, starts and (with a token name) pairs, calling `progress` before
// each step; the first failure ends the run. It opens the shared connection and reads the
// facts itself, also when its caller just did to choose the build.
Reached<Started> setup(const ssh::Session& session, const ServeContract& contract,
                       const Build& build, const std::optional<std::string>& token_name,
                       const std::function<void(Step)>& progress, const ssh::CancelToken& cancel);

// The SHA-256 of a file, read in pieces, as 64 lower-case hex digits.
vok_os::IoResult<std::string> sha256_of(const std::filesystem::path& file);

}  // namespace vok_reach::setup
