#pragma once
// The state word of a state notification. Not the driver's tunnel state.

enum class OpenvpnState { Unknown, Exiting, Reconnecting, Connected };
