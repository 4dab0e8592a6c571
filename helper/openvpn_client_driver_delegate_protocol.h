#pragma once
// OpenvpnClientDriverDelegateProtocol: what the management client reports upward. Every call is
// made on the client's own thread, from inside its stream-event handling, and must not block on
// anything that waits for that thread.

#include <cstdint>

#include "helper/openvpn_client_driver_error.h"
#include "helper/openvpn_state_command.h"

class OpenvpnClientDriverDelegateProtocol {
 public:
  virtual void clientDriverDidReceiveState(const OpenvpnStateCommand& command) = 0;
  virtual void clientDriverDidReceiveBytecount(int64_t bytesIn, int64_t bytesOut) = 0;
  virtual void clientDriverDidFail(OpenvpnClientDriverError error) = 0;

 protected:
  virtual ~OpenvpnClientDriverDelegateProtocol() = default;
};
