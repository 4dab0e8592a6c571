#pragma once
// EncodedMessage: a one-way call checked against an interface and encoded once, so that the same
// message can go to many connections without encoding it again for each. Copies share the
// encoded bytes, which never change.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/interface_description.h"
#include "platform/xpc/wire_message.h"

namespace platform::xpc {

class EncodedMessage {
 public:
  // Absent when the selector is not a one-way method of the interface, the arguments do not fit
  // it, or the encoded message is over kMaxMessageSize.
  static std::optional<EncodedMessage> call(const InterfaceDescription& interface,
                                            std::string_view selector, Arguments arguments);

  const MethodDescription& method() const { return shared_->method; }
  // Shares ownership with this message.
  std::shared_ptr<const std::string> bytes() const { return {shared_, &shared_->bytes}; }

 private:
  struct Shared {
    MethodDescription method;
    std::string bytes;
  };
  explicit EncodedMessage(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<const Shared> shared_;
};

}  // namespace platform::xpc
