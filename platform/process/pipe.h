#pragma once
// Pipe: a one-way byte pipe between the daemon and a child process. Both ends are close-on-exec
// in the daemon; Task hands the child its end and closes that end in the daemon after launch.
// Reads and writes may come from different threads; closing while another thread reads is not
// supported.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class Pipe {
 public:
  // Absent-on-failure: null when the system has no descriptors left.
  static std::shared_ptr<Pipe> create();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Blocks until at least one byte is available and returns all that one read gives (up to
  // kReadSize); returns no bytes at end of output or on error.
  std::string availableData();
  // The same without waiting: no bytes when nothing is there right now or at end of output.
  std::string availableDataNow();

  // Writes all bytes to the write end; false when the reader has gone or the end is closed.
  // Never raises SIGPIPE.
  bool writeData(std::string_view bytes);

  void closeReadEnd();
  void closeWriteEnd();
  int readFd() const { return readFd_; }
  int writeFd() const { return writeFd_; }

  static constexpr size_t kReadSize = 64 * 1024;

 private:
  Pipe(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}
  int readFd_;
  int writeFd_;
};

}  // namespace platform
