#pragma once
// A stream pair to a local (Unix-domain) stream socket named by its path, over one non-blocking
// socket: an InputStream and an OutputStream half, each scheduled on a RunLoop and reporting to a
// StreamDelegate.
//
// Events, delivered on the loop's thread to the half's delegate:
//   1 open completed, 2 bytes available, 4 space available, 8 error occurred, 16 end encountered.
// Nothing connects before open(); success and failure arrive as events. The output half signals
// space available once the connection is open, and again after each write that it accepted, once
// it can take more bytes. After the input half's end or either half's error no further events of
// that kind come.
//
// Every operation may be called from any thread. close() takes the half off its loop: once it has
// returned, no new event delivery for that half starts (one already running on the loop's thread
// finishes), reads yield no bytes and writes send nothing. When both halves are closed the socket
// is shut down; its descriptor is released with the last reference to the pair.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/runloop/run_loop.h"

namespace platform {

using StreamEventCode = uint64_t;

namespace StreamEvent {
inline constexpr StreamEventCode None = 0;
inline constexpr StreamEventCode OpenCompleted = 1;
inline constexpr StreamEventCode HasBytesAvailable = 2;
inline constexpr StreamEventCode HasSpaceAvailable = 4;
inline constexpr StreamEventCode ErrorOccurred = 8;
inline constexpr StreamEventCode EndEncountered = 16;
}  // namespace StreamEvent

class Stream;
class StreamConnection;

class StreamDelegate {
 public:
  virtual void handleEvent(Stream& stream, StreamEventCode eventCode) = 0;

 protected:
  virtual ~StreamDelegate() = default;
};

class Stream {
 public:
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void setDelegate(std::weak_ptr<StreamDelegate> delegate);
  // Both halves of a pair must go to the same loop.
  void scheduleInRunLoop(const std::shared_ptr<RunLoop>& loop);
  void open();
  void close();

 protected:
  Stream(std::shared_ptr<StreamConnection> connection, int half);
  std::shared_ptr<StreamConnection> connection_;
  const int half_;
};

class InputStream : public Stream {
 public:
  InputStream(std::shared_ptr<StreamConnection> connection);
  // True when a read would not block; false at the end, after an error and once closed.
  bool hasBytesAvailable();
  // Up to maxLength bytes; 0 when none could be read (at the end, when closed or when nothing is
  // there just now); negative on error.
  int64_t read(uint8_t* buffer, size_t maxLength);
};

class OutputStream : public Stream {
 public:
  OutputStream(std::shared_ptr<StreamConnection> connection);
  // True when a write would not block; false after an error and once closed.
  bool hasSpaceAvailable();
  // The count of bytes accepted (0 when there is no room just now); negative on error or when
  // closed.
  int64_t write(const uint8_t* buffer, size_t maxLength);
};

struct StreamPair {
  std::shared_ptr<InputStream> input;
  std::shared_ptr<OutputStream> output;

  // Both halves absent when the pair cannot be made: an empty path, or one that holds a NUL byte
  // or does not fit a socket address (kMaxPathLength). A path that names no socket, one the
  // caller may not reach, and a refused connection show as an error event after open().
  static StreamPair toLocalSocket(std::string_view path);

  // The longest path a socket address holds (sun_path, less its terminating NUL).
  static constexpr size_t kMaxPathLength = 107;
};

}  // namespace platform
