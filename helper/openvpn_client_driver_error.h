#pragma once
// Failures the management client reports to its delegate. The client never reports Unknown.

enum class OpenvpnClientDriverError { Unknown, AuthError, ConnectionError };
