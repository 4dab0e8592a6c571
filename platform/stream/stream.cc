/*
 * Implements the stream pair on one non-blocking Unix stream socket, shared by both halves through
 * a StreamConnection. Stream, InputStream and OutputStream only forward to the connection with
 * their half index, kInput or kOutput. The connection attaches itself to a RunLoop on the first
 * schedule and moves from Idle through Connecting to Open or Failed. After each change,
 * updateLocked brings the epoll interest back in step, and events wait per half in a pending bit
 * mask. perform() gathers deliveries under the lock from readiness and pending bits, then calls
 * each delegate with the lock released.
 */
#include "platform/stream/stream.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform {

namespace {
constexpr int kInput = 0;
constexpr int kOutput = 1;
}  // namespace

// The one socket behind both halves, and the run-loop source that turns its readiness into the
// halves' events. All state sits under mutex_; socket calls made under it are non-blocking, and
// delegates are called with it released. The descriptor is closed only in the destructor, so a
// call racing with close() never meets a reused descriptor number.
class StreamConnection : public RunLoopSource,
                         public std::enable_shared_from_this<StreamConnection> {
 public:
  // openError_ holds the errno of a failed socket() call; it is reported when open() is called.
  StreamConnection(int fd, int openError) : fd_(fd), openError_(openError) {}
  ~StreamConnection() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Not locked, because it is called before the connection is shared. length must not exceed
  // sizeof(sockaddr_storage).
  void setAddress(const sockaddr* address, socklen_t length) {
    std::memcpy(&address_, address, length);
    addressLength_ = length;
  }

  // Weak references, so the connection that each Stream owns does not keep its Streams alive.
  void bind(int half, std::weak_ptr<Stream> stream) {
    std::lock_guard<std::mutex> guard(mutex_);
    halves_[half].stream = std::move(stream);
  }

  void setDelegate(int half, std::weak_ptr<StreamDelegate> delegate) {
    std::lock_guard<std::mutex> guard(mutex_);
    halves_[half].delegate = std::move(delegate);
  }

  // The first scheduled half attaches with no events, and updateLocked then sets the real
  // interest. A null loop, a repeated call or a different second loop does nothing.
  // shared_from_this needs the connection to be owned by a shared_ptr, as make_shared gives.
  void schedule(int half, const std::shared_ptr<RunLoop>& loop) {
    std::lock_guard<std::mutex> guard(mutex_);
    Half& h = halves_[half];
    if (h.closed || h.scheduled || !loop) return;
    if (!attached_) {
      loop_ = loop;
      sourceId_ = loop->attach(shared_from_this(), fd_, 0);
      attached_ = true;
    } else if (loop_.lock() != loop) {
      return;  // both halves go to one loop
    }
    h.scheduled = true;
    updateLocked();
  }

  // Only the first open of either half starts the connect. A half opened while Connecting gets
  // OpenCompleted when the connect finishes. A half opened after Open or Failed has its event
  // queued and signalled.
  void open(int half) {
    std::lock_guard<std::mutex> guard(mutex_);
    Half& h = halves_[half];
    if (h.opened || h.closed) return;
    h.opened = true;
    switch (phase_) {
      case Phase::Idle:
        startConnectLocked();
        break;
      case Phase::Connecting:
        break;
      case Phase::Open:
        h.pending |= StreamEvent::OpenCompleted;
        signalLocked();
        break;
      case Phase::Failed:
        h.pending |= StreamEvent::ErrorOccurred;
        signalLocked();
        break;
    }
    updateLocked();
  }

  // Clearing pending drops queued events. The socket is shut down only when both halves are closed
  // and it was connecting or open. The source is detached once no open half remains scheduled. For
  // example, if only the input was scheduled, closing it detaches at once.
  void close(int half) {
    std::lock_guard<std::mutex> guard(mutex_);
    Half& h = halves_[half];
    if (h.closed) return;
    h.closed = true;
    h.pending = 0;
    const Half& other = halves_[1 - half];
    if (other.closed && fd_ >= 0 && (phase_ == Phase::Connecting || phase_ == Phase::Open))
      ::shutdown(fd_, SHUT_RDWR);
    if (attached_ && (other.closed || !other.scheduled)) {
      if (auto loop = loop_.lock()) loop->detach(sourceId_);
      attached_ = false;
    }
    updateLocked();
  }

  // A zero-timeout poll. POLLHUP or POLLERR counts as available, because a read then returns at
  // once.
  bool hasBytesAvailable() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!inputActiveLocked()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
  }

  // Checks run in this order: a half that is unopened or closed gives 0, Failed gives -1, and a
  // connection not yet open, at its end or asked for zero bytes gives 0. A recv of 0 is the peer's
  // shutdown: it marks the end and queues EndEncountered.
  int64_t read(uint8_t* buffer, size_t maxLength) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Half& in = halves_[kInput];
    if (!in.opened || in.closed) return 0;
    if (phase_ == Phase::Failed) return -1;
    if (phase_ != Phase::Open || atEnd_ || maxLength == 0) return 0;
    const ssize_t count = ::recv(fd_, buffer, maxLength, MSG_DONTWAIT);
    if (count > 0) return count;
    if (count == 0) {
      atEnd_ = true;
      halves_[kInput].pending |= StreamEvent::EndEncountered;
      signalLocked();
      updateLocked();
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    failLocked(errno);
    updateLocked();
    return -1;
  }

  bool hasSpaceAvailable() {
    std::lock_guard<std::mutex> guard(mutex_);
    const Half& out = halves_[kOutput];
    if (!out.opened || out.closed || phase_ != Phase::Open) return false;
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
  }

  // Every accepted or would-block attempt re-arms spaceArmed_, so HasSpaceAvailable comes once
  // more when epoll reports the socket writable. MSG_NOSIGNAL turns a closed peer into EPIPE,
  // which fails the connection, instead of a signal.
  int64_t write(const uint8_t* buffer, size_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Half& out = halves_[kOutput];
    if (!out.opened || out.closed || phase_ != Phase::Open) return -1;
    const ssize_t count = ::send(fd_, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      spaceArmed_ = true;
      updateLocked();
      return count >= 0 ? count : 0;
    }
    failLocked(errno);
    updateLocked();
    return -1;
  }

  void perform(uint32_t ready) override {
    std::vector<std::pair<int, StreamEventCode>> deliveries;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Writable with no SO_ERROR means connected. ERR or HUP without a stored error counts as
      // ECONNREFUSED.
      if (phase_ == Phase::Connecting && (ready & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int error = socketErrorLocked();
        if (error == 0 && (ready & (EPOLLERR | EPOLLHUP))) error = ECONNREFUSED;
        if (error != 0) {
          failLocked(error);
        } else {
          phase_ = Phase::Open;
          spaceArmed_ = true;
          for (Half& h : halves_)
            if (h.opened && !h.closed) h.pending |= StreamEvent::OpenCompleted;
          // Readiness seen now belongs to the connect; data and space show on the next pass.
          ready = 0;
        }
      }
      // An error while open takes SO_ERROR, or EIO when none is stored.
      if (phase_ == Phase::Open && (ready & EPOLLERR)) {
        const int error = socketErrorLocked();
        failLocked(error != 0 ? error : EIO);
      }
      // OpenCompleted goes first, so a delegate sees the open before any other event of the same
      // pass.
      for (int half : {kInput, kOutput}) {
        if (halves_[half].pending & StreamEvent::OpenCompleted) {
          halves_[half].pending &= ~StreamEvent::OpenCompleted;
          deliveries.emplace_back(half, StreamEvent::OpenCompleted);
        }
      }
      // Peeks one byte to tell data from the end without consuming it.
      if (phase_ == Phase::Open && inputActiveLocked() &&
          (ready & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) {
        uint8_t byte;
        const ssize_t count = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (count > 0) {
          deliveries.emplace_back(kInput, StreamEvent::HasBytesAvailable);
        } else if (count == 0) {
          atEnd_ = true;
          halves_[kInput].pending |= StreamEvent::EndEncountered;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          failLocked(errno);
        }
      }
      const Half& out = halves_[kOutput];
      if (phase_ == Phase::Open && out.opened && !out.closed && spaceArmed_ &&
          (ready & EPOLLOUT)) {
        spaceArmed_ = false;
        deliveries.emplace_back(kOutput, StreamEvent::HasSpaceAvailable);
      }
      // ErrorOccurred is handled before EndEncountered, and clearing pending means a half with
      // both gets only the error. inputDone_ stops input interest and any later ErrorOccurred for
      // the input.
      for (const StreamEventCode code : {StreamEvent::ErrorOccurred, StreamEvent::EndEncountered}) {
        for (int half : {kInput, kOutput}) {
          Half& h = halves_[half];
          if (!(h.pending & code)) continue;
          h.pending = 0;  // an error or the end is the last event of a half
          if (half == kInput) inputDone_ = true;
          deliveries.emplace_back(half, code);
        }
      }
      updateLocked();
    }
    // Each delivery takes the lock again and checks closed, so a close from another thread, or
    // from an earlier delegate call in this batch, stops the later deliveries. Strong references
    // keep the stream and delegate alive during the call.
    for (const auto& [half, code] : deliveries) {
      std::shared_ptr<Stream> stream;
      std::shared_ptr<StreamDelegate> delegate;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (halves_[half].closed) continue;
        stream = halves_[half].stream.lock();
        delegate = halves_[half].delegate.lock();
      }
      if (stream && delegate) delegate->handleEvent(*stream, code);
    }
  }

 private:
  enum class Phase { Idle, Connecting, Open, Failed };
  struct Half {
    std::weak_ptr<Stream> stream;
    std::weak_ptr<StreamDelegate> delegate;
    bool scheduled = false;
    bool opened = false;
    bool closed = false;
    StreamEventCode pending = StreamEvent::None;
  };

  bool inputActiveLocked() const {
    const Half& in = halves_[kInput];
    return in.opened && !in.closed && phase_ == Phase::Open && !atEnd_ && !inputDone_;
  }

  // Reading SO_ERROR also clears the stored error. If getsockopt itself fails, its own errno is
  // returned.
  int socketErrorLocked() const {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }

  // A negative fd fails with the saved errno, or with EADDRNOTAVAIL when none was saved. An
  // immediate connect success opens at once. EINPROGRESS or EINTR waits for EPOLLOUT, and any
  // other error fails.
  void startConnectLocked() {
    if (fd_ < 0) {
      failLocked(openError_ != 0 ? openError_ : EADDRNOTAVAIL);
      return;
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address_), addressLength_) == 0) {
      phase_ = Phase::Open;
      spaceArmed_ = true;
      for (Half& h : halves_)
        if (h.opened && !h.closed) h.pending |= StreamEvent::OpenCompleted;
      signalLocked();
    } else if (errno == EINPROGRESS || errno == EINTR) {
      phase_ = Phase::Connecting;
    } else {
      failLocked(errno);
    }
  }

  // Idempotent: the first error wins and stays in error_.
  void failLocked(int error) {
    if (phase_ == Phase::Failed) return;
    phase_ = Phase::Failed;
    error_ = error;
    for (int half : {kInput, kOutput}) {
      Half& h = halves_[half];
      if (h.opened && !h.closed && !(half == kInput && inputDone_))
        h.pending |= StreamEvent::ErrorOccurred;
    }
    signalLocked();
  }

  // Does nothing while detached, so the events stay pending.
  void signalLocked() {
    if (!attached_) return;
    if (auto loop = loop_.lock()) loop->signal(sourceId_);
  }

  // Idle and Failed register no events, so a failed connection no longer wakes the loop.
  void updateLocked() {
    if (!attached_) return;
    uint32_t events = 0;
    if (phase_ == Phase::Connecting) {
      events = EPOLLOUT;
    } else if (phase_ == Phase::Open) {
      if (inputActiveLocked()) events |= EPOLLIN | EPOLLRDHUP;
      const Half& out = halves_[kOutput];
      if (out.opened && !out.closed && spaceArmed_) events |= EPOLLOUT;
    }
    if (auto loop = loop_.lock()) loop->setEvents(sourceId_, events);
  }

  std::mutex mutex_;
  const int fd_;
  const int openError_;
  sockaddr_storage address_{};
  socklen_t addressLength_ = 0;
  Phase phase_ = Phase::Idle;
  int error_ = 0;
  Half halves_[2];
  // atEnd_ means the peer's shutdown was seen. inputDone_ means the input's final event was queued
  // for delivery.
  bool atEnd_ = false;
  bool inputDone_ = false;
  bool spaceArmed_ = false;
  bool attached_ = false;
  // Weak, so the connection does not keep the loop alive. sourceId_ is valid only while attached_
  // is set.
  std::weak_ptr<RunLoop> loop_;
  RunLoop::SourceId sourceId_ = 0;
};

Stream::Stream(std::shared_ptr<StreamConnection> connection, int half)
    : connection_(std::move(connection)), half_(half) {}

// Dropping a Stream acts as close() on its half. The descriptor closes only when the
// StreamConnection itself is destroyed.
Stream::~Stream() { connection_->close(half_); }

void Stream::setDelegate(std::weak_ptr<StreamDelegate> delegate) {
  connection_->setDelegate(half_, std::move(delegate));
}

void Stream::scheduleInRunLoop(const std::shared_ptr<RunLoop>& loop) {
  connection_->schedule(half_, loop);
}

void Stream::open() { connection_->open(half_); }

void Stream::close() { connection_->close(half_); }

InputStream::InputStream(std::shared_ptr<StreamConnection> connection)
    : Stream(std::move(connection), kInput) {}

bool InputStream::hasBytesAvailable() { return connection_->hasBytesAvailable(); }

int64_t InputStream::read(uint8_t* buffer, size_t maxLength) {
  return connection_->read(buffer, maxLength);
}

OutputStream::OutputStream(std::shared_ptr<StreamConnection> connection)
    : Stream(std::move(connection), kOutput) {}

bool OutputStream::hasSpaceAvailable() { return connection_->hasSpaceAvailable(); }

int64_t OutputStream::write(const uint8_t* buffer, size_t maxLength) {
  return connection_->write(buffer, maxLength);
}

// The zeroed address keeps a NUL after a path of up to 107 bytes. A failed socket() still returns
// a pair; its errno is reported as an error event after open().
StreamPair StreamPair::toLocalSocket(std::string_view path) {
  static_assert(kMaxPathLength + 1 == sizeof(sockaddr_un::sun_path));
  if (path.empty() || path.size() > kMaxPathLength || path.find('\0') != std::string_view::npos)
    return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  auto connection = std::make_shared<StreamConnection>(fd, fd < 0 ? errno : 0);
  connection->setAddress(reinterpret_cast<const sockaddr*>(&address), sizeof address);
  StreamPair pair;
  pair.input = std::make_shared<InputStream>(connection);
  pair.output = std::make_shared<OutputStream>(connection);
  connection->bind(kInput, pair.input);
  connection->bind(kOutput, pair.output);
  return pair;
}

}  // namespace platform
