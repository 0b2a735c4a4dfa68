// Reading /proc/{pid}/stat (proc_stat.hpp).
#include "process/proc_stat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace vok_os::process::detail {

std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string file = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[512];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  // "pid (name) state ppid pgrp session ...": the name may hold anything (blanks, brackets),
  // so the fields are read after its last ')'.
  std::string_view line(buffer, static_cast<std::size_t>(n));
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return std::nullopt;
  line.remove_prefix(close + 2);
  ProcStat s{.pid = pid, .state = line.front()};
  line.remove_prefix(1);
  for (pid_t* field : {&s.parent, &s.group, &s.session}) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), *field);
    if (ec != std::errc()) return std::nullopt;
    line.remove_prefix(static_cast<std::size_t>(rest - line.data()));
  }
  return s;
}

}  // namespace vok_os::process::detail
