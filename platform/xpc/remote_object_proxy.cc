/*
 * Turns calls on a remote interface into outgoing messages. Each send looks the selector up in
 * interface_ and locks the weak connection, then hands both to the Connection; the message is
 * dropped when either is missing.
 */
#include "platform/xpc/remote_object_proxy.h"

namespace platform::xpc {

void RemoteObjectProxy::send(const std::string& selector, Arguments arguments) const {
  auto connection = connection_.lock();
  const MethodDescription* method = interface_ ? interface_->method(selector) : nullptr;
  if (connection && method) connection->sendCall(*method, std::move(arguments), nullptr);
}

void RemoteObjectProxy::send(const EncodedMessage& message) const {
  const MethodDescription* method =
      interface_ ? interface_->method(message.method().selector) : nullptr;
  // An encoded message must compare equal to the interface's own description of that selector, not
  // merely share its name.
  if (!method || *method != message.method()) return;
  if (auto connection = connection_.lock()) connection->enqueue(message.bytes());
}

void RemoteObjectProxy::send(const std::string& selector, Arguments arguments,
                             ReplyHandler reply) const {
  auto connection = connection_.lock();
  const MethodDescription* method = interface_ ? interface_->method(selector) : nullptr;
  if (!connection || !method) {
    if (reply) reply(std::nullopt);
    return;
  }
  connection->sendCall(*method, std::move(arguments), std::move(reply));
}

}  // namespace platform::xpc
