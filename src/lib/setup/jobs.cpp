// Setup jobs (see jobs.hpp).
#include "vok_desktop/setup/jobs.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_host/setup.hpp"
#include "vok_model/accounts/lease.hpp"
#include "vok_model/accounts/model_account.hpp"
#include "vok_model/cli/cli.hpp"
#include "vok_model/cli/status.hpp"
#include "vok_net/http/client.hpp"
#include "vok_net/http/status_text.hpp"
#include "vok_os/open/open.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/tree.hpp"
#include "vok_os/sync/broadcast.hpp"
#include "vok_os/sync/fd_wait.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_desktop::setup {

using vok_core::json::Value;

namespace {

// Fifteen minutes for one command, counted from just after its start. Reading the output and
// waiting for the exit share this one limit; pull does not use it.
constexpr auto kLongest = std::chrono::seconds(900);
// Capacity of the line channel between the pipe readers and command. A receiver that falls further
// behind gets a lagged result and misses lines instead of blocking the program.
constexpr std::size_t kKeptLines = 256;
constexpr std::size_t kLongestLine = 64 * 1024;
constexpr std::size_t kLongestPullLine = 1 << 20;

// Shortens the error returns: a job's failure is just a text, which end passes on in the last
// event.
DesktopResult<void> failed(std::string text) {
  return std::unexpected(DesktopError(std::move(text)));
}

// Reads `pipe` line by line into the channel until its end, a read error or `stop`.
void read_lines(vok_os::fs::File pipe, vok_os::sync::Broadcast<std::string>::Sender out,
                const vok_os::sync::CancelToken& stop) {
  std::string pending;
  char buffer[8192];
  auto send_line = [&](std::string_view line) {
    // Handles CRLF output: "ok\r\n" is cut at the newline to "ok\r" and sent as "ok".
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Program output may hold any bytes, and a piece cut at the size limit can end in the middle
    // of a character, so the text is made valid UTF-8 here.
    out.send(vok_core::text::lossy_utf8(line));
  };
  for (;;) {
    auto ready = vok_os::sync::wait_readable(pipe.fd(), stop);
    // A stop or a failed wait drops the unfinished line in pending; only the end of the pipe or a
    // read error reaches the final send below.
    if (!ready || *ready != vok_os::sync::FdWait::ready) return;
    const ssize_t got = ::read(pipe.fd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    // With "a\nb\nc" in pending this sends "a" and "b" and leaves start at 4, so the erase below
    // keeps just "c" for the next read to complete.
    for (std::size_t feed; (feed = pending.find('\n', start)) != std::string::npos;
         start = feed + 1)
      send_line(std::string_view(pending).substr(start, feed - start));
    pending.erase(0, start);
    // A line without end is passed on in pieces rather than held without bound.
    if (pending.size() >= kLongestLine) {
      send_line(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) send_line(pending);
}

// Sends an event that leaves the job open. The closing "done" or "failed" comes from end, under
// the same event name and with the same id.
void progress(const vok_host::Emitter& emitter, std::uint64_t id, std::string text) {
  Value payload = Value::object();
  payload["id"] = id;
  payload["state"] = "running";
  payload["text"] = std::move(text);
  emitter.emit("reduzuv:job", std::move(payload));
}

}  // namespace

// One job's thread and its finished mark. The thread is declared last so that it is destroyed, and
// thereby joined, before the flag it writes to.
struct Jobs::Worker {
  std::atomic<bool> over{false};
  std::jthread thread;
};

Jobs::Jobs() = default;

Jobs::~Jobs() {
  // The workers are moved out and joined after the lock is released: each thread still has to take
  // lock_ in end, so joining under it would deadlock. With live_ cleared, those threads send no
  // closing event.
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(lock_);
    for (auto& [id, token] : live_) token.cancel();
    live_.clear();
    workers = std::move(workers_);
  }
  for (auto& w : workers)
    if (w->thread.joinable()) w->thread.join();
}

// Runs the plan on a new thread and returns without waiting for it. Finished threads are collected
// here, on the next start, since a thread cannot join itself.
void Jobs::start(std::uint64_t id, Plan plan,
                 std::optional<vok_connect::model_accounts::ModelAccount> account,
                 vok_host::Emitter emitter, Settings settings) {
  std::lock_guard lock(lock_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    // Joining under lock_ cannot deadlock here: over is set after end has returned, so the thread
    // needs the lock no more.
    if ((*it)->over) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  vok_os::sync::CancelToken token;
  // Registered before the thread exists, and with lock_ held until start returns, so even a job
  // that finishes at once finds its id in end.
  live_.insert_or_assign(id, token);
  auto worker = std::make_unique<Worker>();
  // The pointer stays valid while the list changes, because the Worker lives on the heap and is
  // erased only after its thread is joined.
  Worker* raw = worker.get();
  worker->thread = vok_os::sync::spawn_named(
      "vok-setup-job", [this, raw, id, token, plan = std::move(plan), account = std::move(account),
                        emitter = std::move(emitter), settings = std::move(settings)] {
        DesktopResult<void> result = std::visit(
            [&](const auto& p) -> DesktopResult<void> {
              using P = std::decay_t<decltype(p)>;
              if constexpr (std::is_same_v<P, Command>) {
                return command(emitter, id, p, account, token);
              } else if constexpr (std::is_same_v<P, Pull>) {
                return pull(emitter, id, p.model, settings, token);
              } else {
                auto opened = vok_os::open::sys::open(p.app.string());
                if (!opened) return failed(opened.error().message());
                return {};
              }
            },
            plan);
        end(id, emitter, result);
        raw->over = true;
      });
  workers_.push_back(std::move(worker));
}

void Jobs::end(std::uint64_t id, const vok_host::Emitter& emitter,
               const DesktopResult<void>& result) {
  std::lock_guard lock(lock_);
  // A cancelled job is gone from the list already: the cancel sent its last event.
  if (live_.erase(id) == 0) return;
  Value payload = Value::object();
  payload["id"] = id;
  payload["state"] = result ? "done" : "failed";
  payload["text"] = result ? std::string() : result.error().message();
  emitter.emit("reduzuv:job", std::move(payload));
}

// Whichever of cancel and end erases the id first decides how the job closes. True means cancel
// won and end will stay silent; false means the id is unknown or already closed. No event is sent
// from here.
bool Jobs::cancel(std::uint64_t id) {
  std::lock_guard lock(lock_);
  auto it = live_.find(id);
  if (it == live_.end()) return false;
  it->second.cancel();
  live_.erase(it);
  return true;
}

// False as soon as a job is cancelled, although its thread may still be winding down.
bool Jobs::running(std::uint64_t id) const {
  std::lock_guard lock(lock_);
  return live_.contains(id);
}

// Removes colour and cursor sequences and carriage returns: "\x1b[32mok\x1b[0m" becomes "ok". From
// the escape, k runs over "32" to the letter "m", and the loop goes on at "o". A sequence cut off
// by the end of the line is dropped whole.
std::string strip_ansi(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\r') continue;
    if (c != '\x1b') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t k = i + 2;
      while (k < line.size() &&
             !((line[k] >= 'A' && line[k] <= 'Z') || (line[k] >= 'a' && line[k] <= 'z')))
        ++k;
      i = k;  // the letter (or the end) is dropped with the sequence
    }
    // An escape followed by anything else is dropped alone; the next character is handled
    // by the rules above in the next turn of the loop.
  }
  return out;
}

// Runs a program to its end, reporting its output as progress. With an account it is a sign-in:
// success then needs both a clean exit and a status check that finds the account signed in.
DesktopResult<void> command(const vok_host::Emitter& emitter, std::uint64_t id, const Command& plan,
                            const std::optional<vok_connect::model_accounts::ModelAccount>& account,
                            const vok_os::sync::CancelToken& cancel) {
  // Declared before the child and its process tree, so on an early return it is released only
  // after they are gone.
  std::optional<vok_model::accounts::Lease> lease;
  if (account) {
    if (auto stopped = vok_model::accounts::stop_processes(account->id); !stopped)
      return failed(stopped.error().message());
    auto taken = vok_model::accounts::Lease::login(*account);
    if (!taken) return failed(taken.error().message());
    lease.emplace(std::move(*taken));
  }
  if (plan.argv.empty()) return failed("nothing to run");
  auto command = vok_os::process::command(plan.argv[0]);
  if (account)
    if (auto given = vok_model::accounts::login_command(command, *account); !given)
      return failed(given.error().message());
  // With no input to read, a program that asks a question gets end of file instead of hanging.
  command.args(std::vector<std::string>(plan.argv.begin() + 1, plan.argv.end()))
      .streams({.input = vok_os::process::Stdio::null,
                .output = vok_os::process::Stdio::piped,
                .error = vok_os::process::Stdio::piped})
      .kill_on_drop(true);
  auto child = command.spawn();
  if (!child) return failed(child.error().message());
  // Whatever the program started in its group dies with the job, however it ends.
  vok_os::process::Tree tree(*child);

  auto channel = vok_os::sync::Broadcast<std::string>::channel(kKeptLines);
  auto lines = channel.subscribe();
  // A child token: cancelling the job stops the readers, while stopping the readers leaves the
  // job's own token untouched.
  const vok_os::sync::CancelToken readers_stop = cancel.child();
  std::jthread out_reader, err_reader;
  if (auto out = child->take_stdout())
    out_reader = vok_os::sync::spawn_named(
        "vok-setup-output", [pipe = std::move(*out), tx = channel, readers_stop]() mutable {
          read_lines(std::move(pipe), std::move(tx), readers_stop);
        });
  if (auto err = child->take_stderr())
    err_reader = vok_os::sync::spawn_named(
        "vok-setup-output", [pipe = std::move(*err), tx = channel, readers_stop]() mutable {
          read_lines(std::move(pipe), std::move(tx), readers_stop);
        });
  { auto gone = std::move(channel); }  // only the readers send: the channel closes with them
  // Declared after the reader threads, so it is destroyed first. Without this cancel, an early
  // return would wait in their join until the pipes closed.
  struct StopReaders {
    vok_os::sync::CancelToken token;
    ~StopReaders() { token.cancel(); }
  } stop_readers{readers_stop};

  const auto deadline = vok_os::sync::Clock::now() + kLongest;
  std::optional<std::string> last;
  for (;;) {
    auto line = lines.recv_until(cancel, deadline);
    if (!line) {
      const auto reason = line.error().reason;
      // Missed lines cost only progress texts, so reading goes on.
      if (reason == vok_os::sync::WaitError::lagged) continue;
      // Both readers are done. A pipe ends only when every process holding it has closed it, so a
      // background process that keeps the output holds this loop until the deadline.
      if (reason == vok_os::sync::WaitError::closed) break;
      if (reason == vok_os::sync::WaitError::timed_out) return failed("deadline has elapsed");
      return failed("cancelled");
    }
    std::string s = strip_ansi(*line);
    if (vok_core::text::trim_white_space(s).empty()) continue;
    // Kept as the failure text, since a program's last non-blank line usually says why it stopped.
    last = s;
    progress(emitter, id, std::move(s));
  }
  auto status = child->wait_until(cancel, deadline);
  if (!status) {
    if (status.error().kind() == vok_os::IoErrorKind::timed_out)
      return failed("deadline has elapsed");
    return failed(status.error().message());
  }
  if (!status->success()) return failed(last.value_or("it stopped with an error"));
  if (!account) return {};
  const auto cli = vok_model::cli::cli_of(account->provider);
  if (!cli) return failed("This account has no sign-in.");
  lease.reset();  // the status check takes a lease of its own
  if (!vok_model::cli::account_status(*account, *cli).signed_in)
    return failed("Sign-in did not finish. Try again.");
  return {};
}

DesktopResult<void> pull(const vok_host::Emitter& emitter, std::uint64_t id, std::string_view model,
                         const Settings& settings, const vok_os::sync::CancelToken& cancel) {
  vok_net::http::Client client;
  vok_net::http::Request request{.method = vok_net::http::Method::post,
                                 .url = settings.ollama + "/api/pull"};
  request.headers.push_back({"content-type", "application/json"});
  request.body =
      VOK_MUST(vok_core::json::to_text(Value{{"model", std::string(model)}, {"stream", true}}));
  auto response = client.send(std::move(request), cancel);
  if (!response) {
    if (cancel.cancelled()) return failed("cancelled");
    return failed("Ollama is not running");
  }
  const auto status = response->status();
  if (status < 200 || status > 299)
    return failed(fmt::format("Ollama said {}", vok_net::http::status_text(status)));
  std::string buffer;
  bool skipping = false;  // inside a line too long to keep
  // Minus one stands for "no percentage known"; such events are never held back as repeats.
  std::int64_t last_percent = -1;
  std::optional<std::string> error;
  // Takes one line of the streamed answer. False stops the reading and happens only for a reported
  // error; a line that is not JSON is skipped.
  auto handle = [&](std::string_view line) {
    auto parsed = vok_core::json::parse(line);
    if (!parsed) return true;
    // A value that is no object has none of the fields: its event has no status and no size.
    const Value fields = parsed->is_object() ? std::move(*parsed) : Value::object();
    const Value* value = &fields;
    if (auto e = value->find("error"); e != value->end() && e->is_string()) {
      error = e->get<std::string>();
      return false;
    }
    // With completed 512 and total 2048 this becomes 25. A missing or zero total leaves it at -1,
    // which also avoids dividing by zero.
    std::int64_t percent = -1;
    auto completed = value->find("completed");
    auto total = value->find("total");
    if (completed != value->end() && completed->is_number() && total != value->end() &&
        total->is_number() && total->get<double>() > 0) {
      // Truncated toward zero and saturated at both ends of the 64-bit range (a negative
      // "completed" gives a negative percent, sent as null).
      const double p = std::trunc(completed->get<double>() / total->get<double>() * 100.0);
      constexpr double kTop = 9223372036854775807.0;  // 2^63, the first value past the range
      // The range is tested before the cast because converting a double outside the 64-bit range
      // is undefined.
      percent = std::isnan(p) ? -1
                : p >= kTop   ? std::numeric_limits<std::int64_t>::max()
                : p <= -kTop  ? std::numeric_limits<std::int64_t>::min()
                              : static_cast<std::int64_t>(p);
    }
    // Many lines fall within one percent; only the first of a run is sent.
    if (percent >= 0 && percent == last_percent) return true;
    last_percent = percent;
    Value payload = Value::object();
    payload["id"] = id;
    payload["state"] = "running";
    auto text = value->find("status");
    payload["text"] = text != value->end() && text->is_string() ? *text : Value("");
    payload["percent"] = percent >= 0 ? Value(percent) : Value(nullptr);
    emitter.emit("reduzuv:job", std::move(payload));
    return true;
  };
  auto read = response->read_each([&](std::string_view piece) {
    buffer.append(piece);
    std::size_t start = 0;
    for (std::size_t feed; (feed = buffer.find('\n', start)) != std::string::npos;
         start = feed + 1) {
      // This newline ends the overlong line, so its tail is thrown away and the next line is
      // handled normally.
      if (skipping) {
        skipping = false;
        continue;
      }
      if (!handle(std::string_view(buffer).substr(start, feed - start))) return false;
    }
    buffer.erase(0, start);
    if (buffer.size() > kLongestPullLine) {
      buffer.clear();
      skipping = true;
    }
    return true;
  });
  // Checked before the read result, so the server's own message is the one reported.
  if (error) return failed(*error);
  if (!read) {
    if (cancel.cancelled()) return failed("cancelled");
    return failed(read.error().text());
  }
  return {};
}

}  // namespace vok_desktop::setup
