/*
 * Builds each interface description from the selector constants once, on first call. It then hands
 * out references to the same static objects.
 */
#include "interfaces/helper_interfaces.h"

using platform::xpc::ArgumentKind;
using platform::xpc::InterfaceDescription;

const InterfaceDescription& HelperInterfaces::helperProtocol() {
  using K = ArgumentKind;
  // Each entry is a selector, its argument kinds and a third field. Only getVersion sets that
  // field, to one string. Connect takes six strings, with a string array in fifth place.
  static const InterfaceDescription interface(
      "HelperProtocol",
      {
          {kGetVersion, {}, std::vector<K>{K::String}},
          {kConnect, {K::String, K::String, K::String, K::String, K::StringArray, K::String, K::String},
           std::nullopt},
          {kDisconnect, {}, std::nullopt},
      });
  return interface;
}

const InterfaceDescription& HelperInterfaces::helperDelegateProtocol() {
  using K = ArgumentKind;
  static const InterfaceDescription interface(
      "HelperDelegateProtocol",
      {
          {kConnectCallback, {K::String}, std::nullopt},
          {kDisconnectCallback, {K::String}, std::nullopt},
          {kErrorCallback, {K::String}, std::nullopt},
          {kReconnectCallback, {K::String}, std::nullopt},
          {kDataUsageCallback, {K::Integer, K::Integer}, std::nullopt},
      });
  return interface;
}
