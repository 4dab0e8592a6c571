#pragma once
// The DNS tool's program functions: OpenVPN runs it as "ResolverHook set dns=<a>,<b> ..." when
// the tunnel comes up and "ResolverHook restore ..." when it goes down.

#include <string>
#include <vector>

#include "dnstool/open_vpn_foreign_option_parser.h"

// Called by main before anything else; the argument list is built from these on first use.
void recordArguments(int argc, char** argv);

// The program's arguments, each decoded as UTF-8 with ill-formed bytes replaced; [0] is its path.
const std::vector<std::string>& arguments();

// The process's environment in its own order, decoded like the arguments.
Environment processEnvironment();

// Dispatches on argument 1: "set" installs the DNS servers from the command line or, failing
// that, from OpenVPN's pushed options; "restore" puts the saved settings back. Anything else,
// or no command word, does nothing. When the store kept "set" or "restore" from its work (or did
// not parse), one line on standard error says so: "ResolverHook <command>: store <path>: <why>",
// escaped to one line. Nothing else is ever printed.
void runCommand();

// The servers of the last argument holding "dns=": its run of dotted quads split at ",", empty
// pieces dropped. An argument whose run is empty clears what earlier ones gave.
std::vector<std::string> parseDnsArguments(const std::vector<std::string>& arguments);
