/*
 * Wraps a pipe2 pair created close-on-exec. Each end is closed at most once: closing sets the
 * descriptor to -1, and every call checks for that. Reads return one read's worth of bytes.
 * writeData loops until all bytes are written, with SIGPIPE blocked on the calling thread during
 * the write.
 */
#include "platform/process/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace platform {

std::shared_ptr<Pipe> Pipe::create() {
  int fds[2];
  // O_CLOEXEC is set atomically, so a process launched concurrently by another thread does not
  // inherit these ends.
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  return std::shared_ptr<Pipe>(new Pipe(fds[0], fds[1]));
}

Pipe::~Pipe() {
  closeReadEnd();
  closeWriteEnd();
}

std::string Pipe::availableData() {
  if (readFd_ < 0) return {};
  std::string buffer(kReadSize, '\0');
  for (;;) {
    ssize_t n = read(readFd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // End of output (0) and an error both return no bytes.
    if (n <= 0) return {};
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }
}

std::string Pipe::availableDataNow() {
  if (readFd_ < 0) return {};
  pollfd p{readFd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // POLLHUP also makes poll report the descriptor, so at end of output the following read returns
  // no bytes.
  if (ready <= 0) return {};
  return availableData();
}

bool Pipe::writeData(std::string_view bytes) {
  if (writeFd_ < 0) return false;
  // A write to a pipe without reader raises SIGPIPE; keep it pending on this thread only and
  // take it back, so the daemon's disposition does not matter.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // If a SIGPIPE was already pending, it is left alone and not consumed below.
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  bool ok = true;
  bool broken = false;
  while (!bytes.empty()) {
    ssize_t n = write(writeFd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      broken = errno == EPIPE;
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (broken && !wasPending) {
    timespec zero{0, 0};
    // With a zero timeout this only takes the SIGPIPE this write raised, so it is never delivered
    // once the old mask returns.
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  return ok;
}

void Pipe::closeReadEnd() {
  if (readFd_ >= 0) close(readFd_);
  readFd_ = -1;
}

void Pipe::closeWriteEnd() {
  if (writeFd_ >= 0) close(writeFd_);
  writeFd_ = -1;
}

}  // namespace platform
