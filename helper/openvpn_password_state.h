#pragma once
// What a password notification says about the 'Auth' credentials.

enum class OpenvpnPasswordState { WaitingForAuthData, AuthError };
