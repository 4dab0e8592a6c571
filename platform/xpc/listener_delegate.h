#pragma once
// ListenerDelegate: decides about each new connection, on the listener's thread. To accept, it
// configures and resumes the connection and answers true; a connection it refuses is closed
// unused.

#include <memory>

namespace platform::xpc {

class Connection;

class ListenerDelegate {
 public:
  virtual bool shouldAcceptNewConnection(const std::shared_ptr<Connection>& connection) = 0;

 protected:
  virtual ~ListenerDelegate() = default;
};

}  // namespace platform::xpc
