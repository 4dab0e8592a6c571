#pragma once
// Connection: one end of an IPC connection over a connected SOCK_SEQPACKET Unix-domain socket.
//
// Configure it (exported interface and object, remote interface, invalidation handler), then
// resume() it. From then on one thread of its own reads and writes the socket:
//  - each incoming call is checked against the exported interface (known selector, argument
//    count and kinds, a reply id exactly when the method has a reply) and handed to the exported
//    object on that thread, one at a time, in arrival order;
//  - each incoming reply must answer a call still waiting and fit that method's reply kinds;
//  - a message that is not valid, too large, or does not fit ends the connection.
// Requests in flight are bounded: a call counts until every copy of its Invocation's `inFlight`
// token is released; with kMaxRequestsInFlight counted, the connection stops reading its socket
// until one is released, so a flooding peer waits in its own socket buffer.
//
// Admission (optional, both ends): a server that has checked its peer calls admit(), which sends
// the admission message ahead of everything else; a client that setAwaitsAdmission() holds what
// it sends until that message arrives, and ends the connection if anything else comes first.
// setSenderCheck() makes every incoming datagram carry its sender's credentials (SO_PASSCRED)
// and ends the connection at the first one whose sender the check refuses.
//
// Outgoing messages (through remoteObjectProxy() or an invocation's reply) are queued and never
// wait for the peer. A peer that stops reading has its connection ended: when its queue is large
// (kStallQueueMessages or kStallQueueBytes) and has been for kStallTimeout without the socket
// taking any message, or when the queue would exceed its bounds (kMaxQueuedMessages,
// kMaxQueuedBytes). A reader that falls behind with a small queue is never cut off for it.
//
// When the connection ends for any reason — peer closed, bad input, overflow, invalidate() — the
// socket is closed, the calls still waiting for a reply get theirs called with nothing, the
// exported object is released, and the invalidation handler is called exactly once, on the
// connection's thread, after which the connection releases it. All methods may be called from
// any thread, the exported object's calls and the invalidation handler included.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/xpc/interface_description.h"
#include "platform/xpc/wire_message.h"

namespace platform::xpc {

class RemoteObjectProxy;

// Called exactly once: with the reply's arguments, or with nothing when the connection ended
// before the reply came.
using ReplyHandler = std::function<void(std::optional<Arguments>)>;

struct Invocation {
  std::string selector;
  Arguments arguments;
  // Set when the method has a reply: sends it (the first call only; arguments that do not fit
  // the method's reply kinds are not sent).
  std::function<void(Arguments)> reply;
  // Keep a copy until the request has been carried out: the connection reads no further while
  // kMaxRequestsInFlight such tokens are held.
  std::shared_ptr<void> inFlight;
};
using ExportedObject = std::function<void(Invocation&)>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static constexpr size_t kMaxQueuedMessages = 32768;
  static constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024;
  static constexpr size_t kStallQueueMessages = 8192;
  static constexpr size_t kStallQueueBytes = 1024 * 1024;
  static constexpr std::chrono::milliseconds kStallTimeout{5000};
  static constexpr size_t kMaxRequestsInFlight = 16;

  // Takes ownership of a connected SOCK_SEQPACKET socket.
  static std::shared_ptr<Connection> adopt(int connectedSocket);
  // Connects to a listener's socket; null when that fails (within a few seconds).
  static std::shared_ptr<Connection> connectToPath(const std::string& socketPath);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connected socket (for a peer check before resume); -1 once the connection has ended.
  int socket() const;

  void setExportedInterface(InterfaceDescription interface);
  void setExportedObject(ExportedObject object);
  void setRemoteObjectInterface(InterfaceDescription interface);
  // Setting an empty handler releases the one set before.
  void setInvalidationHandler(std::function<void()> handler);

  // Every incoming datagram must then come with credentials whose pid `check` accepts (it runs
  // on the connection's thread). Set before resume().
  void setSenderCheck(std::function<bool(pid_t)> check);
  // Client side: send nothing until the server's admission message has come. Before resume().
  void setAwaitsAdmission();
  // Server side: queue the admission message (before resume(), it goes first).
  void admit();
  // Whether a datagram, the end of the stream or an error waits on the socket (before resume()).
  bool hasPendingInput() const;

  // How long a large queue may go without the socket taking a message (default kStallTimeout).
  // Before resume().
  void setStallTimeout(std::chrono::milliseconds timeout);

  // Starts the connection's thread (once).
  void resume();
  // Ends the connection (asynchronously, on its thread, once resumed).
  void invalidate();

  // A proxy for the remote interface as it is set now (the same proxy until the interface is set
  // again). It holds the connection weakly: messages sent through it after the connection is
  // gone are dropped.
  std::shared_ptr<RemoteObjectProxy> remoteObjectProxy();

 private:
  friend class RemoteObjectProxy;
  struct Pending {
    ReplyHandler handler;
    std::vector<ArgumentKind> kinds;
  };

  explicit Connection(int connectedSocket);
  // Queues an encoded message; false when it is dropped (too large, ended) or overflows.
  bool enqueue(std::shared_ptr<const std::string> bytes);
  void sendCall(const MethodDescription& method, Arguments arguments, ReplyHandler reply);
  void sendReply(int64_t replyTo, const std::vector<ArgumentKind>& kinds, Arguments arguments);
  void wake();
  void run();
  bool flush();
  bool receive();
  bool handle(WireMessage message);
  void end();
  void requestDone();
  bool queueIsLarge() const;  // with mutex_ held

  mutable std::mutex mutex_;
  int socket_;
  int wakeFd_;
  bool resumed_ = false;
  bool stopping_ = false;
  bool ended_ = false;
  bool awaitingAdmission_ = false;
  std::chrono::milliseconds stallTimeout_ = kStallTimeout;
  std::function<bool(pid_t)> senderCheck_;
  std::atomic<size_t> inFlight_{0};
  std::optional<InterfaceDescription> exportedInterface_;
  ExportedObject exportedObject_;
  std::shared_ptr<const InterfaceDescription> remoteInterface_;
  std::shared_ptr<RemoteObjectProxy> proxy_;
  std::function<void()> invalidationHandler_;
  std::deque<std::shared_ptr<const std::string>> outgoing_;
  size_t outgoingBytes_ = 0;
  int64_t nextReplyId_ = 0;
  std::map<int64_t, Pending> pending_;
  // While messages wait: when the socket last took one, or when they began to wait (the
  // connection's thread only).
  std::optional<std::chrono::steady_clock::time_point> waitingSince_;
  // Since when the queue has been large (the connection's thread only).
  std::optional<std::chrono::steady_clock::time_point> largeSince_;
};

}  // namespace platform::xpc
