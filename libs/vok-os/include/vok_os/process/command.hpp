// How every external program of the system is started: a Command names the program, its
// arguments, environment, working folder and standard streams, and spawn() starts it.
//
// std_command() and command() make commands whose child leads a new process group of its
// own (group id 0 at start, so the group id equals the child's process id); the caller
// wraps the child in a Tree, whose release kills that whole group. command() is the form
// used by code that waits asynchronously: the same command, whose Child is then waited on
// with a CancelToken; dropping that Child neither kills nor waits for it.
//
// Invariants: the child starts with default signal dispositions, an empty signal mask and
// no inherited descriptors besides its three standard streams and the ones passed with
// pass_fd. A program name without a slash is looked up in PATH. Streams are inherited
// unless set otherwise.
//
// resource_limit sets a limit in the child before the program starts.
//
// parent_death_signal asks the kernel to send the child a signal when the thread that
// started it ends (PR_SET_PDEATHSIG): Linux ties it to that thread, not to the process, so
// callers start such children from a thread that lives as long as the program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vok_os/fs/file.hpp"
#include "vok_os/io_error.hpp"
#include "vok_os/process/child.hpp"
#include "vok_os/process/terminal.hpp"

namespace vok_os::process {

enum class Stdio { inherit, null, piped };

// The standard streams a command sets, each left as it was when none.
struct Streams {
  std::optional<Stdio> input{};
  std::optional<Stdio> output{};
  std::optional<Stdio> error{};
};

class Command {
 public:
  explicit Command(std::filesystem::path program) : program_(std::move(program)) {}

  Command& arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
  }
  Command& args(std::initializer_list<std::string> list) {
    args_.insert(args_.end(), list.begin(), list.end());
    return *this;
  }
  template <class Range>
  Command& args(const Range& list) {
    for (const auto& a : list) args_.emplace_back(a);
    return *this;
  }
  // Sets one variable for the child (later calls for the same key win).
  Command& env(std::string key, std::string value);
  Command& env_remove(std::string key);
  // Starts from an empty environment instead of this process's.
  Command& env_clear();
  // Starts from this process's environment without the application's own variables (every
  // "VOK_…" setting and every "…_API_KEY", vok_os::env::app_private): the form every program
  // the runtime starts gets (a browser, a plug-in server, a model program), each adding with
  // `env` only what it needs. Drops the changes made before it, like env_clear.
  Command& env_public();
  Command& current_dir(std::filesystem::path dir) {
    dir_ = std::move(dir);
    return *this;
  }
  // Sets the standard streams it names; the others keep what they were.
  Command& streams(const Streams& set) {
    if (set.input) stdio_[0] = *set.input;
    if (set.output) stdio_[1] = *set.output;
    if (set.error) stdio_[2] = *set.error;
    return *this;
  }
  // Whether destroying the started Child before it was reaped sends it SIGKILL (off by
  // default: the child then lives on and is reaped as an orphan).
  Command& kill_on_drop(bool on) {
    kill_on_drop_ = on;
    return *this;
  }
  // Gives the child a copy of `source` (a descriptor of this process, which stays open
  // here) as descriptor number `target` (3 or above). Later calls for one target win.
  Command& pass_fd(int target, int source) {
    passed_.emplace_back(target, source);
    return *this;
  }
  // The signal the child receives when the thread that spawned it ends (see above).
  Command& parent_death_signal(int signal) {
    death_signal_ = signal;
    return *this;
  }
  // A limit the child sets on itself before the program starts (setrlimit, soft and hard both
  // `value`; `resource` is one of RLIMIT_*), in the order given: one it cannot set fails the
  // start with the system's error.
  Command& resource_limit(int resource, std::uint64_t value) {
    limits_.emplace_back(resource, value);
    return *this;
  }
  // The process group the child joins at start; 0 makes it lead a new one.
  Command& process_group(pid_t pgid) {
    pgroup_ = pgid;
    return *this;
  }

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  std::optional<pid_t> group() const { return pgroup_; }
  bool kills_on_drop() const { return kill_on_drop_; }

  IoResult<Child> spawn() const;
  // Starts the command on the terminal side of a new pseudo-terminal of `size` (terminal.hpp):
  // the child leads a new session and process group, with the terminal as its controlling
  // terminal and its three standard streams. Its process group setting is not used.
  IoResult<TerminalChild> spawn_terminal(TerminalSize size) const;

 private:
  IoResult<void> check_texts() const;
  std::vector<std::string> environment_texts() const;
  std::vector<std::string> argument_texts() const;
  IoResult<Child> spawn_forked(std::vector<char*>& argv, std::vector<char*>& envp,
                               fs::File (&child_end)[3], std::optional<fs::File> (&parent_end)[3],
                               const std::vector<std::pair<int, int>>& passed,
                               int first_closed) const;
  std::filesystem::path program_;
  std::vector<std::string> args_;
  enum class EnvBase : unsigned char { inherited, empty, public_only };
  EnvBase env_base_ = EnvBase::inherited;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;  // none: removed
  std::optional<std::filesystem::path> dir_;
  Stdio stdio_[3] = {Stdio::inherit, Stdio::inherit, Stdio::inherit};
  std::optional<pid_t> pgroup_;
  bool kill_on_drop_ = false;
  std::vector<std::pair<int, int>> passed_;  // (target, source)
  int death_signal_ = 0;
  std::vector<std::pair<int, std::uint64_t>> limits_;  // (resource, value)
};

// Starts `command` with the parent-death signal `signal`, from the one starting thread that
// lasts as long as the program (the signal belongs to the thread that started the child): the
// child gets the signal when this process ends, also when it is killed. For programs that must
// not outlive the runtime (agent programs, browsers) whichever thread asks for them.
IoResult<Child> spawn_tied(Command command, int signal);

// A command for `program` with no arguments whose child leads a new process group.
Command std_command(const std::filesystem::path& program);
// The same, for callers that wait on the child with a CancelToken.
Command command(const std::filesystem::path& program);

}  // namespace vok_os::process
