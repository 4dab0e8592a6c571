/*
 * Builds an EncodedMessage only for a one-way method whose arguments fit, encoding it once into
 * bytes shared by every copy.
 */
#include "platform/xpc/encoded_message.h"

namespace platform::xpc {

std::optional<EncodedMessage> EncodedMessage::call(const InterfaceDescription& interface,
                                                   std::string_view selector, Arguments arguments) {
  const MethodDescription* method = interface.method(selector);
  if (!method || method->reply || !InterfaceDescription::fits(arguments, method->arguments)) {
    return std::nullopt;
  }
  auto shared = std::make_shared<const Shared>(
      Shared{*method, WireMessage::call(method->selector, std::move(arguments)).encode()});
  // The size is checked on the encoded bytes, refusing an oversized message before any connection
  // sees it.
  if (shared->bytes.size() > kMaxMessageSize) return std::nullopt;
  return EncodedMessage(std::move(shared));
}

}  // namespace platform::xpc
