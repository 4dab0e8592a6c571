#pragma once
// Listener: accepts connections for a named service on a SOCK_SEQPACKET Unix-domain socket.
//
// forService(name) takes the socket that systemd handed over by socket activation (LISTEN_PID is
// this process and LISTEN_FDS >= 1: the first passed descriptor, which must be a listening
// SOCK_SEQPACKET Unix socket; the variables are then removed so that children do not inherit
// them), else binds servicePath(name). Binding replaces a stale socket file that nobody serves,
// refuses a path that a live listener serves or that is not a socket, and makes the socket
// connectable by every user (mode 0666): who may use the service is decided per connection by the
// delegate.
//
// Once resumed, one thread of the listener's own accepts connections and asks the delegate about
// each. invalidate() (also done on destruction) stops accepting, joins that thread, closes the
// socket and removes the socket file it bound; it must not be called from the delegate's call.
// Connections already accepted live on independently.

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/xpc/listener_delegate.h"

namespace platform::xpc {

class Listener {
 public:
  // $XPC_SERVICE_DIR/<name> (default folder /run).
  static std::string servicePath(const std::string& serviceName);

  // Null when no socket can be had.
  static std::unique_ptr<Listener> forService(const std::string& serviceName);
  static std::unique_ptr<Listener> onPath(const std::string& socketPath);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The delegate is held weakly; set it before resume().
  void setDelegate(std::weak_ptr<ListenerDelegate> delegate);
  void resume();
  void invalidate();

  // The bound path, or empty for a socket handed over by systemd.
  const std::string& path() const { return path_; }

 private:
  Listener(int listeningSocket, std::string path);
  void run();

  int socket_;
  int wakeFd_;
  std::string path_;
  std::mutex mutex_;
  std::weak_ptr<ListenerDelegate> delegate_;
  std::thread thread_;
  bool invalidated_ = false;
};

}  // namespace platform::xpc
