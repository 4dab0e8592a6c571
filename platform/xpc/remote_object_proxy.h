#pragma once
// RemoteObjectProxy: sends the messages of a connection's remote interface to the peer. Sending
// only queues the message (it never waits for the peer and reports no delivery). A message that
// is not in the remote interface or does not fit its argument kinds is dropped, as is any
// message once the connection has ended. Safe from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/connection.h"
#include "platform/xpc/encoded_message.h"
#include "platform/xpc/interface_description.h"

namespace platform::xpc {

class RemoteObjectProxy {
 public:
  RemoteObjectProxy(std::weak_ptr<Connection> connection,
                    std::shared_ptr<const InterfaceDescription> interface)
      : connection_(std::move(connection)), interface_(std::move(interface)) {}

  // Whether the proxy speaks the interface of that name.
  bool conformsTo(std::string_view interfaceName) const {
    return interface_ && interface_->name() == interfaceName;
  }

  // A one-way message.
  void send(const std::string& selector, Arguments arguments) const;
  // The same, encoded beforehand; dropped unless the remote interface has the same method.
  void send(const EncodedMessage& message) const;
  // A message that awaits a reply. The handler is called with nothing, on the caller's thread,
  // when the message cannot be sent at all.
  void send(const std::string& selector, Arguments arguments, ReplyHandler reply) const;

 private:
  std::weak_ptr<Connection> connection_;
  std::shared_ptr<const InterfaceDescription> interface_;
};

}  // namespace platform::xpc
