// Conn: one accepted connection (TCP or Unix stream) as its connection task uses it: reads
// and writes that wait through vok_os::sync (so they wake when the server's token fires and
// give up at a deadline), the non-blocking "has the peer spoken" test of event streams, and
// the closing handshake.
//
// The descriptor is non-blocking and owned (closed when the Conn goes); writes never raise
// SIGPIPE. One thread uses a Conn at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vok_os/fs/file.hpp"
#include "vok_os/io_error.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_server::serve {

class Conn {
 public:
  // Takes a connected stream socket; `peer` names the other side for pairing-miss counts.
  Conn(vok_os::fs::File socket, std::string peer);

  const std::string& peer() const { return peer_; }
  int fd() const { return socket_.fd(); }

  // Reads at most `size` bytes: how many arrived, 0 when the peer closed its side. Fails with
  // kind timed_out at the deadline and interrupted when `cancel` fires. `before_waiting`, when
  // set, is called each time nothing is there to read, before the wait.
  vok_os::IoResult<std::size_t> read_some(char* out, std::size_t size,
                                          const vok_os::sync::CancelToken& cancel,
                                          std::optional<vok_os::sync::Deadline> deadline,
                                          const std::function<void()>& before_waiting = {});

  // Writes every byte. While the peer does not take them, `waiting` is asked every `slice`
  // whether to keep waiting (false ends the write with kind interrupted).
  vok_os::IoResult<void> write_all(std::string_view bytes, const vok_os::sync::CancelToken& cancel,
                                   std::chrono::milliseconds slice = std::chrono::milliseconds(250),
                                   const std::function<bool()>& waiting = {});
  // The same for `first` followed by `second`, written together from where they lie (one
  // gathered send, no joined copy), so a head and its body leave as one stream.
  vok_os::IoResult<void> write_all(std::string_view first, std::string_view second,
                                   const vok_os::sync::CancelToken& cancel,
                                   std::chrono::milliseconds slice = std::chrono::milliseconds(250),
                                   const std::function<bool()>& waiting = {});

  // Whether the peer has sent a byte, closed its side or failed, without waiting.
  bool peer_spoke() const;

  // Ends our side after an answer: the peer reads the answer's end (its side sees the
  // connection's end of input). `finish` ends it too; ending it twice is harmless.
  void end_writes();
  // Ends our side after an answer and reads what the peer still sends until it closes, up to
  // `deadline`, so that unread input does not turn our close into a reset that could destroy
  // the answer before the peer has read it.
  void finish(const vok_os::sync::CancelToken& cancel, vok_os::sync::Deadline deadline);

 private:
  vok_os::fs::File socket_;
  std::string peer_;
};

}  // namespace vok_server::serve
