#pragma once
// The kind of one management line, as OpenvpnCommandParser classifies it.

enum class OpenvpnCommand { Unknown, Hold, State, Password, Bytecount };
