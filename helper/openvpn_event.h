#pragma once

// What one chunk of OpenVPN's standard output announces: its management interface listening on
// a TCP endpoint or on a Unix-domain socket.
enum class OpenvpnEvent { Unknown, TcpSocketListening, UnixSocketListening };
