// One IPC datagram into a request: the wire decoder, then the check against the daemon's exported
// interface (as a connection does before anything reaches the service object). A decoded message
// encodes to bytes that decode to the same message; a call that fits the interface still fits
// after that round trip; calls to selectors the interface lacks never fit.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/plist_properties.h"
#include "interfaces/helper_interfaces.h"
#include "platform/xpc/interface_description.h"
#include "platform/xpc/wire_message.h"

namespace {

using platform::xpc::WireMessage;

bool comparable(const WireMessage& message) {
  if (!platform::text::decodeUtf8(message.selector) ||
      message.selector.find('\0') != std::string::npos)
    return false;
  for (const auto& argument : message.arguments)
    if (argument && (!fuzz::allStringsWellFormed(*argument) || fuzz::holdsNan(*argument) ||
                     fuzz::inexact(*argument)))
      return false;
  return true;
}

bool fitsInterface(const WireMessage& message) {
  const auto* method = HelperInterfaces::helperProtocol().method(message.selector);
  return message.kind == WireMessage::Kind::Call && method &&
         platform::xpc::InterfaceDescription::fits(message.arguments, method->arguments) &&
         message.replyId.has_value() == method->reply.has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto message = WireMessage::decode(bytes);
  if (!message) return 0;
  FUZZ_CHECK(size <= platform::xpc::kMaxMessageSize);
  if (message->kind == WireMessage::Kind::Call) {
    FUZZ_CHECK(!message->replyId || *message->replyId >= 0);
  } else {
    FUZZ_CHECK(message->replyTo >= 0);
  }
  const bool fits = fitsInterface(*message);
  if (!HelperInterfaces::helperProtocol().method(message->selector)) FUZZ_CHECK(!fits);

  const std::string encoded = message->encode();
  const auto again = WireMessage::decode(encoded);
  if (!comparable(*message)) return 0;
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->kind == message->kind && again->selector == message->selector &&
             again->replyId == message->replyId && again->replyTo == message->replyTo &&
             again->arguments == message->arguments);
  FUZZ_CHECK(fitsInterface(*again) == fits);
  return 0;
}
