// Listening ports of project processes (see serve.hpp).
#include "vok_proc/serve.hpp"

#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "processes/inner.hpp"
#include "vok_os/env.hpp"
#include "vok_os/inherited_env.hpp"
#include "vok_tools/subprocess/runner.hpp"

namespace vok_proc::serve {

namespace {

std::optional<std::uint32_t> group_of_pid(std::int32_t pid) {
  const pid_t g = ::getpgid(pid);
  if (g < 0) return std::nullopt;
  return static_cast<std::uint32_t>(g);
}

}  // namespace

std::set<std::pair<std::uint16_t, std::uint32_t>> parse_listing(
    std::string_view text, const std::set<std::uint32_t>& groups,
    std::optional<std::uint32_t> (*group_of)(std::int32_t pid)) {
  std::set<std::pair<std::uint16_t, std::uint32_t>> found;
  std::optional<std::uint32_t> current;  // the group of the current process when it is ours
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == 'p') {
      current.reset();
      const auto digits = line.substr(1);
      std::int32_t pid = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
      if (ec != std::errc() || end != digits.data() + digits.size()) continue;
      if (auto g = group_of(pid); g && groups.contains(*g)) current = g;
    } else if (line.front() == 'n' && current) {
      const auto colon = line.rfind(':');
      const auto port_text =
          colon == std::string_view::npos ? line.substr(1) : line.substr(colon + 1);
      if (auto port = vok_os::env::parse_unsigned(port_text, 65535))
        found.emplace(static_cast<std::uint16_t>(*port), *current);
    }
  }
  return found;
}

Result<std::set<std::pair<std::uint16_t, std::uint32_t>>> listeners(
    const std::set<std::uint32_t>& groups) {
  const auto failed = [](std::string text) {
    return std::unexpected(ProcError(ProcError::Listing{std::move(text)}));
  };
  if (groups.empty()) return std::set<std::pair<std::uint16_t, std::uint32_t>>{};
  const auto lsof = vok_tools::subprocess::which("lsof");
  if (!lsof) return failed("lsof is not installed, so listening ports cannot be read");
  // Only the processes of those groups ("-a" joins the selections): lsof then reads the
  // descriptors of a few processes instead of every process of the machine, which on a busy
  // machine takes longer than the time it is given.
  std::string selected = "-g";
  for (const std::uint32_t group : groups) {
    if (selected.size() > 2) selected += ',';
    selected += std::to_string(group);
  }
  auto spec = vok_tools::subprocess::Spec::create(lsof->string());
  spec.args = {"-nP", "-a", std::move(selected), "-iTCP", "-sTCP:LISTEN", "-Fpn"};
  spec.env = vok_os::env::inherited();
  spec.timeout = std::chrono::seconds(2);
  spec.tail = 8u << 20;
  auto run = vok_tools::subprocess::run_spec(spec);
  if (!run) return failed("lsof could not be started: " + run.error().message());
  if (run->code == 124) return failed("lsof did not answer within 2 seconds");
  // lsof exits with 1 when one of the groups has no listening socket, which is an answer.
  if (run->code != 0 && run->code != 1)
    return failed(fmt::format("lsof failed (exit {})", run->code));
  return parse_listing(run->stdout, groups, &group_of_pid);
}

}  // namespace vok_proc::serve

namespace vok_proc {

Result<std::vector<std::uint16_t>> Processes::InProject::serving() const {
  std::vector<std::pair<std::uint32_t, std::uint16_t>> pairs;
  {
    std::lock_guard lock(processes_.inner_->list_mutex);
    for (const auto& p : processes_.inner_->procs) {
      if (!detail::same_path(p->project, project_)) continue;
      auto address = p->with_state([](ProcState& s) {
        return s.state == State::running || s.state == State::ready ? s.address : std::nullopt;
      });
      if (address) pairs.emplace_back(p->pid, address->second);
    }
  }
  std::set<std::uint32_t> groups;
  for (const auto& [pid, port] : pairs) groups.insert(pid);
  auto listening = VOK_TRY(serve::listeners(groups));
  std::set<std::uint16_t> ports;
  for (const auto& [pid, port] : pairs)
    if (listening.contains({port, pid})) ports.insert(port);
  return std::vector<std::uint16_t>(ports.begin(), ports.end());
}

}  // namespace vok_proc
