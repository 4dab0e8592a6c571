#pragma once
// WireMessage: one message as it travels over a connection — one binary property list per
// SOCK_SEQPACKET datagram, at most kMaxMessageSize bytes (see docs/ipc.md for the full format):
//
//   call:  {"selector": string, "arguments": array}            one-way
//          {"selector": string, "arguments": array, "replyId": integer >= 0}   awaits a reply
//   reply: {"replyTo": integer >= 0, "arguments": array}
//   admission: {"admitted": true}    the server's first message, once it has checked the peer
//
// An absent argument (nil) is written as an empty dictionary, the only dictionary an argument
// may be. decode() checks the shape only; the interface check is InterfaceDescription's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/plist_value.h"

namespace platform::xpc {

constexpr size_t kMaxMessageSize = 64 * 1024;

// One argument; absent stands for nil.
using Value = std::optional<PlistValue>;
using Arguments = std::vector<Value>;

struct WireMessage {
  enum class Kind { Call, Reply, Admission };

  static WireMessage call(std::string selector, Arguments arguments,
                          std::optional<int64_t> replyId = std::nullopt);
  static WireMessage reply(int64_t replyTo, Arguments arguments);
  static WireMessage admission();

  std::string encode() const;
  // Absent unless the bytes are a binary property list of one of the shapes above, within size.
  static std::optional<WireMessage> decode(std::string_view bytes);

  Kind kind = Kind::Call;
  std::string selector;            // call
  std::optional<int64_t> replyId;  // call that awaits a reply
  int64_t replyTo = 0;             // reply
  Arguments arguments;
};

}  // namespace platform::xpc
