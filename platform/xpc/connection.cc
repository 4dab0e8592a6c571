/*
 * Implements the connection's single thread and the calls that feed it. run(), started by
 * resume(), polls the socket and an eventfd, passes queued messages to the socket in batches
 * through flush(), and reads bursts of datagrams that handle() routes to the admission check, the
 * waiting reply handlers or the exported object. Other threads queue messages with enqueue(),
 * which sends at once when nothing waits and otherwise wakes the thread through the eventfd.
 * mutex_ guards the shared state, while waitingSince_ and largeSince_ belong to the thread alone;
 * leaving the loop leads to end().
 */
#include "platform/xpc/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/xpc/remote_object_proxy.h"

namespace platform::xpc {
namespace {

// Receives handled per wake-up, so that a flooding peer does not starve our own sends.
constexpr int kReceiveBurst = 64;
// Messages handed to the socket in one call.
constexpr size_t kSendBatch = 64;

// Whether the datagram came with credentials, and only those, that the check accepts. Passed
// descriptors (which could exhaust ours) are closed and refuse the sender.
bool senderAccepted(msghdr& header, const std::function<bool(pid_t)>& check) {
  std::optional<pid_t> sender;
  // Control data cut off (MSG_CTRUNC) by the one-ucred buffer refuses the sender, just as passed
  // descriptors do.
  bool passedDescriptors = (header.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials;
      std::memcpy(&credentials, CMSG_DATA(c), sizeof(credentials));
      sender = credentials.pid;
    } else if (c->cmsg_type == SCM_RIGHTS) {
      passedDescriptors = true;
      // The payload is an array of ints: a cmsg_len of CMSG_LEN(3 * sizeof(int)) gives 3
      // descriptors, each closed here so none stays open.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(fd));
        close(fd);
      }
    }
  }
  // Also refused when no credentials came or their pid is not positive; the check sees only a
  // positive pid.
  return !passedDescriptors && sender && *sender > 0 && check(*sender);
}

}  // namespace

std::shared_ptr<Connection> Connection::adopt(int connectedSocket) {
  // Non-blocking, so that the connection's thread never waits on the socket outside poll().
  fcntl(connectedSocket, F_SETFL, fcntl(connectedSocket, F_GETFL) | O_NONBLOCK);
  return std::shared_ptr<Connection>(new Connection(connectedSocket));
}

std::shared_ptr<Connection> Connection::connectToPath(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address keeps the last byte of sun_path as the terminator, so a path of
  // sizeof(sun_path) bytes or more is refused instead of being cut.
  if (socketPath.size() >= sizeof(address.sun_path)) return nullptr;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // Bounds a connect to a listener whose backlog is full.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return nullptr;
  }
  return adopt(fd);
}

// wakeFd_ is an eventfd counter that wake() adds to and run() drains.
Connection::Connection(int connectedSocket)
    : socket_(connectedSocket), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Connection::~Connection() {
  if (socket_ >= 0) close(socket_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

int Connection::socket() const {
  std::lock_guard lock(mutex_);
  return socket_;
}

void Connection::setExportedInterface(InterfaceDescription interface) {
  std::lock_guard lock(mutex_);
  exportedInterface_ = std::move(interface);
}

void Connection::setExportedObject(ExportedObject object) {
  std::lock_guard lock(mutex_);
  if (!ended_) exportedObject_ = std::move(object);
}

void Connection::setRemoteObjectInterface(InterfaceDescription interface) {
  std::lock_guard lock(mutex_);
  remoteInterface_ = std::make_shared<const InterfaceDescription>(std::move(interface));
  proxy_ = nullptr;
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
  // Declared before the lock, so the old handler is destroyed after the lock is released and its
  // destructor runs outside mutex_.
  std::function<void()> released;
  std::lock_guard lock(mutex_);
  released = std::move(invalidationHandler_);
  invalidationHandler_ = ended_ ? nullptr : std::move(handler);
}

void Connection::setSenderCheck(std::function<bool(pid_t)> check) {
  std::lock_guard lock(mutex_);
  if (socket_ >= 0) {
    const int on = 1;
    // SO_PASSCRED has the kernel attach the sender's credentials to each datagram received, which
    // senderAccepted() requires.
    setsockopt(socket_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  }
  senderCheck_ = std::move(check);
}

void Connection::setStallTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  stallTimeout_ = timeout;
}

void Connection::setAwaitsAdmission() {
  std::lock_guard lock(mutex_);
  awaitingAdmission_ = true;
}

void Connection::admit() {
  enqueue(std::make_shared<const std::string>(WireMessage::admission().encode()));
}

bool Connection::hasPendingInput() const {
  std::lock_guard lock(mutex_);
  if (socket_ < 0) return true;
  char byte;
  for (;;) {
    // A one-byte peek returns 0 at end of stream, which also counts as pending; only EAGAIN or
    // EWOULDBLOCK means nothing waits.
    if (recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return true;
    if (errno != EINTR) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

void Connection::requestDone() {
  // fetch_sub returns the count before the decrement. run() stops reading only at
  // kMaxRequestsInFlight, so it needs waking only when the count falls from 16 to 15.
  if (inFlight_.fetch_sub(1) == kMaxRequestsInFlight) wake();
}

bool Connection::queueIsLarge() const {
  return outgoing_.size() >= kStallQueueMessages || outgoingBytes_ >= kStallQueueBytes;
}

void Connection::resume() {
  std::lock_guard lock(mutex_);
  if (resumed_) return;
  resumed_ = true;
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void Connection::invalidate() {
  std::lock_guard lock(mutex_);
  // The thread checks stopping_ at the top of each pass of its loop and then ends.
  stopping_ = true;
  wake();
}

std::shared_ptr<RemoteObjectProxy> Connection::remoteObjectProxy() {
  std::lock_guard lock(mutex_);
  if (!proxy_) proxy_ = std::make_shared<RemoteObjectProxy>(weak_from_this(), remoteInterface_);
  return proxy_;
}

void Connection::wake() {
  const uint64_t one = 1;
  // Adds one to the eventfd counter; the descriptor is non-blocking, so a full counter fails
  // instead of blocking, and the result is ignored.
  [[maybe_unused]] const auto written = write(wakeFd_, &one, sizeof(one));
}

bool Connection::enqueue(std::shared_ptr<const std::string> bytes) {
  std::lock_guard lock(mutex_);
  if (ended_ || stopping_ || bytes->size() > kMaxMessageSize) return false;
  if (outgoing_.size() >= kMaxQueuedMessages || outgoingBytes_ + bytes->size() > kMaxQueuedBytes) {
    stopping_ = true;
    wake();
    return false;
  }
  if (outgoing_.empty() && resumed_ && !awaitingAdmission_) {
    // Nothing waits before it: hand it to the socket now, which saves waking the connection's
    // thread. The connection's thread sends only while messages wait, so the order holds.
    for (;;) {
      const ssize_t n = send(socket_, bytes->data(), bytes->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return true;
      if (errno != EINTR) break;
    }
    // Any error other than a full socket ends the connection; a full socket falls through and the
    // message is queued.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      stopping_ = true;
      wake();
      return false;
    }
  }
  // Taken before the push to see whether this message makes the queue large: the 8192nd waiting
  // message reaches kStallQueueMessages and wakes the thread to start the stall clock.
  const bool wasLarge = queueIsLarge();
  outgoingBytes_ += bytes->size();
  outgoing_.push_back(std::move(bytes));
  // With messages already waiting, the thread is writing or waiting for room: it needs waking
  // only to start, or to start timing a queue that has just grown large.
  if (outgoing_.size() == 1 || (!wasLarge && queueIsLarge())) wake();
  return true;
}

void Connection::sendCall(const MethodDescription& method, Arguments arguments,
                          ReplyHandler reply) {
  // A call whose arguments do not fit, or whose reply handler is present or absent against the
  // method, is answered with nothing at once.
  if (!InterfaceDescription::fits(arguments, method.arguments) ||
      method.reply.has_value() != static_cast<bool>(reply)) {
    if (reply) reply(std::nullopt);
    return;
  }
  std::optional<int64_t> replyId;
  if (reply) {
    std::unique_lock lock(mutex_);
    if (ended_ || stopping_) {
      lock.unlock();
      reply(std::nullopt);
      return;
    }
    // Registered before the message is queued, so that a reply arriving at once finds its handler.
    replyId = nextReplyId_++;
    pending_.emplace(*replyId, Pending{std::move(reply), *method.reply});
  }
  if (enqueue(std::make_shared<const std::string>(
          WireMessage::call(method.selector, std::move(arguments), replyId).encode())) ||
      !replyId) {
    return;
  }
  // Queuing failed: the handler is taken back out and called with nothing, outside mutex_.
  ReplyHandler unsent;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(*replyId);
    if (it == pending_.end()) return;  // the ending connection has answered it
    unsent = std::move(it->second.handler);
    pending_.erase(it);
  }
  unsent(std::nullopt);
}

void Connection::sendReply(int64_t replyTo, const std::vector<ArgumentKind>& kinds,
                           Arguments arguments) {
  if (!InterfaceDescription::fits(arguments, kinds)) return;
  enqueue(std::make_shared<const std::string>(WireMessage::reply(replyTo, std::move(arguments)).encode()));
}

void Connection::run() {
  // Left uninitialized: only what arrives is written, so an idle connection keeps few pages.
  const std::unique_ptr<char[]> buffer(new char[kMaxMessageSize]);
  // Copied once, so changes made after resume() do not reach the running thread.
  std::function<bool(pid_t)> senderCheck;
  std::chrono::milliseconds stallTimeout;
  {
    std::lock_guard lock(mutex_);
    senderCheck = senderCheck_;
    stallTimeout = stallTimeout_;
  }
  for (;;) {
    bool wantWrite = false;
    bool large = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      wantWrite = !outgoing_.empty() && !awaitingAdmission_;
      large = queueIsLarge();
    }
    // At kMaxRequestsInFlight the socket is not polled for input, so the peer's datagrams wait in
    // its socket buffer until requestDone() wakes the thread.
    const bool wantRead = inFlight_.load() < kMaxRequestsInFlight;
    const auto now = std::chrono::steady_clock::now();
    int timeout = -1;
    if (!wantWrite) {
      waitingSince_.reset();
      largeSince_.reset();
    } else {
      if (!waitingSince_) waitingSince_ = now;
      if (!large) {
        largeSince_.reset();
      } else {
        if (!largeSince_) largeSince_ = now;
        // The deadline is stallTimeout past the later of the last progress and the moment the
        // queue became large: large at 0 s, a message taken at 3 s, 5 s timeout gives 8 s.
        // Rounding up keeps poll() from waking just short of it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(*waitingSince_, *largeSince_) + stallTimeout - now);
        if (left.count() <= 0) break;  // the peer has stopped reading
        timeout = static_cast<int>(left.count());
      }
    }
    pollfd fds[2] = {
        {socket_, static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0},
        {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Reading resets the eventfd counter, so poll() does not report it again before the next
    // wake().
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] const auto got = read(wakeFd_, &count, sizeof(count));
    }
    if ((fds[0].revents & POLLOUT) && !flush()) break;
    if (fds[0].revents & POLLIN) {
      bool open = true;
      // Stops after kReceiveBurst datagrams, when the socket is empty, or when the in-flight limit
      // is reached mid-burst.
      for (int i = 0; open && i < kReceiveBurst && inFlight_.load() < kMaxRequestsInFlight; ++i) {
        iovec vector{buffer.get(), kMaxMessageSize};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr header{};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(socket_, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR) continue;
          open = false;
        } else if (n == 0 || (header.msg_flags & MSG_TRUNC)) {
          open = false;  // end of stream, or a message over the size bound
        } else if (senderCheck && !senderAccepted(header, senderCheck)) {
          open = false;
        } else {
          auto message = WireMessage::decode(std::string_view(buffer.get(), static_cast<size_t>(n)));
          open = message && handle(std::move(*message));
        }
      }
      if (!open) break;
    } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      break;
    }
  }
  end();
}

bool Connection::flush() {
  iovec vectors[kSendBatch];
  mmsghdr headers[kSendBatch];
  for (;;) {
    size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      // Only this thread pops, and pushes keep references to the queued messages valid.
      for (auto it = outgoing_.begin(); it != outgoing_.end() && count < kSendBatch; ++it, ++count) {
        vectors[count] = {const_cast<char*>((*it)->data()), (*it)->size()};
        headers[count] = {};
        headers[count].msg_hdr.msg_iov = &vectors[count];
        headers[count].msg_hdr.msg_iovlen = 1;
      }
    }
    if (count == 0) return true;
    const int n = sendmmsg(socket_, headers, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      // A full socket is not an error: run() polls for POLLOUT again.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      return false;
    }
    // Any progress restarts the stall clock in run().
    waitingSince_ = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    for (int i = 0; i < n; ++i) {
      outgoingBytes_ -= outgoing_.front()->size();
      outgoing_.pop_front();
    }
    if (static_cast<size_t>(n) < count) return true;  // the socket is full for now
  }
}

bool Connection::handle(WireMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (awaitingAdmission_ || message.kind == WireMessage::Kind::Admission) {
      // Admission comes first and once, and only to a client that awaits it.
      if (!awaitingAdmission_ || message.kind != WireMessage::Kind::Admission) return false;
      awaitingAdmission_ = false;
      return true;
    }
  }
  if (message.kind == WireMessage::Kind::Reply) {
    Pending pending;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(message.replyTo);
      // A reply to an unknown id, including a second reply to the same id, ends the connection.
      if (it == pending_.end()) return false;
      pending = std::move(it->second);
      pending_.erase(it);
    }
    // A reply that does not fit still answers the waiting call, with nothing, and then the
    // connection ends.
    if (!InterfaceDescription::fits(message.arguments, pending.kinds)) {
      pending.handler(std::nullopt);
      return false;
    }
    pending.handler(std::move(message.arguments));
    return true;
  }

  std::optional<MethodDescription> method;
  ExportedObject object;
  {
    std::lock_guard lock(mutex_);
    // The method and the object are copied under mutex_ and used after it is released, so the
    // object may call back into the connection.
    if (exportedInterface_) {
      if (const auto* found = exportedInterface_->method(message.selector)) method = *found;
    }
    object = exportedObject_;
  }
  // An unknown selector, arguments that do not fit, or a reply id present or absent against the
  // method ends the connection.
  if (!method || !InterfaceDescription::fits(message.arguments, method->arguments) ||
      method->reply.has_value() != message.replyId.has_value()) {
    return false;
  }
  Invocation invocation{std::move(message.selector), std::move(message.arguments), {}, {}};
  // The token owns a null pointer whose deleter runs requestDone() when its last copy is released,
  // and does nothing once the connection is gone.
  inFlight_.fetch_add(1);
  invocation.inFlight = std::shared_ptr<void>(nullptr, [weak = weak_from_this()](void*) {
    if (auto connection = weak.lock()) connection->requestDone();
  });
  if (method->reply) {
    // sent is shared by every copy of the reply function, so only the first call sends.
    invocation.reply = [weak = weak_from_this(), replyTo = *message.replyId, kinds = *method->reply,
                        sent = std::make_shared<std::atomic<bool>>(false)](Arguments arguments) {
      if (sent->exchange(true)) return;
      if (auto connection = weak.lock()) connection->sendReply(replyTo, kinds, std::move(arguments));
    };
  }
  // Without an object the call is dropped; the token is released when the invocation leaves scope
  // unless the object kept a copy.
  if (object) object(invocation);
  return true;
}

void Connection::end() {
  std::function<void()> handler;
  std::map<int64_t, Pending> unanswered;
  ExportedObject object;
  {
    std::lock_guard lock(mutex_);
    // ended_ makes enqueue() and setExportedObject() refuse and keeps setInvalidationHandler()
    // from storing a new handler.
    ended_ = true;
    stopping_ = true;
    close(socket_);
    socket_ = -1;
    handler = std::move(invalidationHandler_);
    invalidationHandler_ = nullptr;
    // The pending calls, the object and the handler are moved out under mutex_ and called or
    // released after it, so their code may use the connection.
    unanswered.swap(pending_);
    object = std::move(exportedObject_);
    exportedObject_ = nullptr;
    outgoing_.clear();
    outgoingBytes_ = 0;
  }
  for (auto& [id, pending] : unanswered) pending.handler(std::nullopt);
  object = nullptr;
  if (handler) handler();
}

}  // namespace platform::xpc
