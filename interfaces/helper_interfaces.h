#pragma once
// HelperInterfaces: the one description of what travels between the helper daemon and its
// clients — HelperProtocol (requests a client sends) and HelperDelegateProtocol (callbacks the
// daemon sends) — used by the daemon, the client library and the tests alike.

#include "platform/xpc/interface_description.h"

class HelperInterfaces {
 public:
  static constexpr const char* kServiceName = "com.quillon.Quillon.Helper";

  static constexpr const char* kGetVersion = "getVersion:";
  static constexpr const char* kConnect =
      "openvpnConnect:openvpnPath:configPath:dnsManagerPath:dns:username:password:";
  static constexpr const char* kDisconnect = "openvpnDisconnect";

  static constexpr const char* kConnectCallback = "openvpnConnect:";
  static constexpr const char* kDisconnectCallback = "openvpnDisconnect:";
  static constexpr const char* kErrorCallback = "openvpnError:";
  static constexpr const char* kReconnectCallback = "openvpnReconnect:";
  static constexpr const char* kDataUsageCallback = "openvpnDataUsage:bytesOut:";

  static const platform::xpc::InterfaceDescription& helperProtocol();
  static const platform::xpc::InterfaceDescription& helperDelegateProtocol();
};
