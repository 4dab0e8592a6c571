#pragma once

// The tunnel state of one OpenVPN run. A new driver is Disconnected.
enum class OpenvpnDriverState { Connected, Disconnected, Reconnecting };
