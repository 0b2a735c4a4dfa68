// Reaching another computer through the system OpenSSH client. There is no SSH protocol code
// here: `Ssh` finds the client and builds its command lines, and a `Session` is one target
// computer whose remote commands share one master connection (a control socket in a private
// folder, kept 60 seconds after its last use). Every remote command runs non-interactively
// (BatchMode), with fixed options, under a time limit, its output collected; what needs the
// person (an unknown host key, a password) comes back as a `Failure` carrying the terminal
// command line that lets them answer it.
//
// Remote commands are one text for the remote login shell: words are quoted with
// `target::quote`, and scripts run as "sh", "-c", the script, "sh" and their arguments, so a
// script sees its arguments as $1, $2 ... whatever bytes they hold.
//
// Every call blocks its thread and takes a CancelToken: a cancelled or timed-out run has its
// ssh process group killed. A Session may be used from many threads at once; runs overlap,
// each with its own ssh process over the same master connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_os/io_error.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_reach/config.hpp"
#include "vok_reach/failure.hpp"
#include "vok_reach/input.hpp"
#include "vok_reach/target.hpp"

namespace vok_reach::setup {
class ServeContract;
struct Facts;
struct Paths;
}  // namespace vok_reach::setup

namespace vok_reach::ssh {

using CancelToken = vok_os::sync::CancelToken;
using Target = target::Target;
using Seconds = std::chrono::seconds;

// A finished remote command. The texts are UTF-8, invalid bytes replaced.
struct Ran {
  std::string out;
  std::string err;
  std::optional<int> code;  // none when ssh ended by a signal
  // The last meaningful line of `err` (`last_line`).
  std::string last_line() const;
};

// The client program and its settings.
class Ssh {
 public:
  Ssh(std::filesystem::path program, std::optional<std::filesystem::path> config,
      std::optional<std::filesystem::path> key)
      : program_(std::move(program)), config_(std::move(config)), key_(std::move(key)) {}

  // The "ssh" of PATH and the usual folders, with this program's own key; none without one.
  static std::optional<Ssh> system(std::optional<std::filesystem::path> config);

  const std::filesystem::path& program() const { return program_; }
  const std::optional<std::filesystem::path>& config() const { return config_; }
  const std::optional<std::filesystem::path>& key() const { return key_; }

  // The client with the file options: "-F" and the configuration, "-i" and the own key when
  // that file exists (looked at each time); standard input the null device; a process group
  // of its own.
  vok_os::process::Command command() const;
  // For the person's terminal: the program, "-F" and the configuration, then `extra`. Never
  // "-i".
  std::vector<std::string> argv(std::span<const std::string> extra = {}) const;
  // "ssh -G" for the target (10 seconds): how the client will reach it.
  std::optional<config::KnownHost> resolve(const Target& target, const CancelToken& cancel) const;
  // The hosts declared in the configuration (the own one, else ~/.ssh/config), each
  // resolved, in configuration order; those that do not resolve are left out.
  std::vector<config::KnownHost> hosts(const CancelToken& cancel) const;

 private:
  std::filesystem::path program_;
  std::optional<std::filesystem::path> config_;
  std::optional<std::filesystem::path> key_;
};

// ~/.ssh/vok_ed25519, the program's own key (the file may not exist yet).
std::optional<std::filesystem::path> vok_key();
// SHA-256 over each text followed by one zero byte; the first 8 bytes as 16 hex digits.
std::string short_hash(std::span<const std::string> texts);
// Makes `folder` private (created owner-only, checked) and sets its mode to 0700.
vok_os::IoResult<void> private_dir(const std::filesystem::path& folder);
// The last line of `text` that is not empty nor ssh's "Warning: Permanently added ..." note,
// trimmed; empty when there is none.
std::string last_line(std::string_view text);

// A control socket path may be at most this long.
inline constexpr std::size_t kControlPathLimit = 86;

class Session {
 public:
  // A session for `target` whose control socket lives in `folder`/"c", named by the short
  // hash of the target and the configuration: the same computer always shares one
  // connection. Fails when the folder cannot be made private or the path is too long.
  static vok_os::IoResult<Session> make(Ssh ssh, Target target,
                                        const std::filesystem::path& folder);
  // Whether the control sockets of sessions made in `folder` are short enough.
  static bool folder_fits(const std::filesystem::path& folder);

  const Ssh& ssh() const { return ssh_; }
  const Target& target() const { return target_; }
  const std::filesystem::path& control() const { return control_; }

  // "-o ControlMaster=auto", "-o ControlPath=…", "-o ControlPersist=60".
  std::vector<std::string> control_options() const;

  // One remote command, given to the remote login shell as one argument. A status of 255 is
  // ssh's own failure (`ssh_failure`); any other status is the caller's to judge.
  Reached<Ran> run(const Input& input, Seconds limit, std::string_view command, Step step,
                   const CancelToken& cancel) const;
  // The words, each quoted, as the command.
  Reached<Ran> run_words(const Input& input, Seconds limit, std::span<const std::string> words,
                         Step step, const CancelToken& cancel) const;
  // "sh", "-c", `script`, "sh", then `args`.
  Reached<Ran> script(const Input& input, Seconds limit, std::string_view script,
                      std::span<const std::string> args, Step step,
                      const CancelToken& cancel) const;
  // The remote home folder, asked once and kept.
  Reached<std::string> home(Step step, const CancelToken& cancel) const;
  // ssh's own failure (exit status 255) worded and classified.
  Failure ssh_failure(Step step, std::string_view err) const;
  // "<what> <host>: <last line>" of a remote command that failed.
  Failure failed(Step step, std::string_view what, const Ran& ran) const;
  // Closes the master connection now ("-O exit", 5 seconds, outcome ignored).
  void close_master(const CancelToken& cancel) const;

  // Command lines for the person's terminal: a remote command; accepting the host key; and
  // installing this program's own key there (its password asked once).
  std::vector<std::string> terminal_run(std::span<const std::string> words) const;
  std::vector<std::string> terminal_connect() const;
  std::vector<std::string> terminal_authorize() const;

  // Proves the computer can be reached without questions; leaves the master connection open.
  Reached<config::KnownHost> connect(const CancelToken& cancel) const;
  // The facts that decide whether and how the program can be installed there.
  Reached<setup::Facts> look(const setup::ServeContract& contract, const CancelToken& cancel) const;
  // The last lines of the installed service's log; empty when they cannot be had.
  std::vector<std::string> service_log(const setup::Paths& paths, bool systemd,
                                       const CancelToken& cancel) const;

 private:
  Session(Ssh ssh, Target target, std::filesystem::path control);
  struct Home;
  Ssh ssh_;
  Target target_;
  std::filesystem::path control_;
  std::shared_ptr<Home> home_;
};

}  // namespace vok_reach::ssh
