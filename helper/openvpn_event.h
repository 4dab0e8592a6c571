#pragma once

// What one chunk of OpenVPN's standard output announces.
enum class OpenvpnEvent { Unknown, TcpSocketListening };
