// The process forwarder's hold of unfinished output lines (processes.cpp), internal to the
// component and shared with its tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vok_host::processes {

using Clock = std::chrono::steady_clock;

// How long an unfinished line waits for its end before it is sent as it is.
inline constexpr std::chrono::milliseconds kLineWait{10};
// An unfinished line longer than this is sent at once: it is no line a credential ends.
inline constexpr std::size_t kLongestLine = 16'384;

// The unfinished last line of each process's output, kept back until its line ends. Every
// text it gives is scrubbed of credentials. Used by one thread.
class LineHold {
 public:
  // `data`, a new piece of process `id`'s output, after what was held of it: the whole
  // lines it completes (none when it completes none), the rest held until `now` plus the
  // wait.
  std::optional<std::string> take(const std::string& id, std::string_view data,
                                  Clock::time_point now);
  // The held rests whose wait ended by `now`, by process id, given up.
  std::vector<std::pair<std::string, std::string>> due(Clock::time_point now);
  // What is held of process `id`, given up; none when nothing is.
  std::optional<std::string> drop(const std::string& id);
  // When the first held rest is due; none when nothing is held.
  std::optional<Clock::time_point> next_due() const;

 private:
  struct Held {
    std::string text;
    Clock::time_point until;
  };
  std::map<std::string, Held, std::less<>> held_;
};

}  // namespace vok_host::processes
