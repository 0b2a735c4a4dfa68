// The person's shell and its captured environment (see shell.hpp).
#include "vok_proc/shell.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/inherited_env.hpp"
#include "vok_os/log.hpp"
#include "vok_os/shell.hpp"
#include "vok_tools/subprocess/runner.hpp"

namespace vok_proc::shell {

namespace {

constexpr std::string_view kMarker = "\n__VOK_ENV__\n";
constexpr std::string_view kScript = "printf '\\n__VOK_ENV__\\n'; /usr/bin/env -0";

}  // namespace

Shell Shell::person() {
  return Shell(vok_os::shell::person());
}

Env Shell::env() {
  {
    std::shared_lock read(mutex_);
    if (cached_) return *cached_;
  }
  std::unique_lock write(mutex_);
  if (cached_) return *cached_;
  auto spec = vok_tools::subprocess::Spec::create(program_.string());
  spec.args = {"-i", "-l", "-c", std::string(kScript)};
  spec.env = vok_os::env::inherited();
  spec.timeout = limit_;
  spec.tail = 4u << 20;
  // The values as the shell printed them: bytes, not necessarily UTF-8.
  spec.stdout_bytes = true;
  auto run = vok_tools::subprocess::run_spec(spec);
  std::optional<Env> got;
  if (run && !(run->code == 124 && run->stderr.ends_with("timeout)"))) got = parse_env(run->stdout);
  if (!got) {
    vok_os::log::warn("vok_proc",
                      fmt::format("could not read the environment of {}; processes get VOK's own",
                                  vok_core::text::lossy_utf8(program_.native())));
    got = vok_os::env::inherited();
  }
  cached_ = std::move(got);
  return *cached_;
}

void Shell::refresh() {
  std::unique_lock write(mutex_);
  cached_.reset();
}

std::optional<Env> parse_env(std::string_view bytes) {
  const auto at = bytes.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = bytes.substr(at + kMarker.size());
  Env env;
  bool path = false;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const auto piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = piece.substr(0, eq);
    if (name.empty() || name == "_" || name == "PWD" || name == "SHLVL" || name == "OLDPWD")
      continue;
    path = path || name == "PATH";
    env.emplace_back(std::string(name), std::string(piece.substr(eq + 1)));
  }
  if (env.empty() || !path) return std::nullopt;
  return env;
}

std::optional<std::filesystem::path> Shell::find(std::string_view program, const Env& env,
                                                 const std::filesystem::path& base) {
  struct stat st {};
  if (program.find('/') != std::string_view::npos) {
    auto candidate = base / std::filesystem::path(std::string(program));
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
    return std::nullopt;
  }
  auto it = std::find_if(env.begin(), env.end(), [](const auto& p) { return p.first == "PATH"; });
  if (it == env.end()) return std::nullopt;
  std::string_view path = it->second;
  while (true) {
    const auto colon = path.find(':');
    const auto folder = path.substr(0, colon);
    auto candidate = std::filesystem::path(std::string(folder)) / std::string(program);
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111))
      return candidate;
    if (colon == std::string_view::npos) break;
    path = path.substr(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> program_of(std::string_view command) {
  static constexpr std::array<std::string_view, 20> kShellWords = {
      ".",    "{",    "(",    "!",    "cd",    "if",    "env",   "set",    "for",    "exec",
      "eval", "case", "time", "sudo", "unset", "while", "nohup", "export", "source", ""};
  std::optional<std::string_view> first;
  for (auto word : vok_core::text::split_white_space(command)) {
    const bool assignment = word.find('=') != std::string_view::npos && !word.starts_with('=') &&
                            !word.starts_with('-');
    if (!assignment) {
      first = word;
      break;
    }
  }
  if (!first) return std::nullopt;
  std::string_view w = *first;
  while (!w.empty() && (w.front() == '\'' || w.front() == '"')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '\'' || w.back() == '"')) w.remove_suffix(1);
  if (w.empty() || std::find(kShellWords.begin(), kShellWords.end(), w) != kShellWords.end())
    return std::nullopt;
  if (w.find_first_of("$&;`|") != std::string_view::npos) return std::nullopt;
  return std::string(w);
}

}  // namespace vok_proc::shell
