/*
 * Turns each delegate callback into one flushed line on standard output. The four state callbacks
 * share state(), which prints the name and domain and then calls the didPrintState hook; data
 * usage prints its two counters directly.
 */
#include "client/callback_printer.h"

#include <cstdio>
#include <mutex>

void CallbackPrinter::openvpnConnect(const std::optional<std::string>& domain) {
  state("openvpnConnect", domain);
}

void CallbackPrinter::openvpnDisconnect(const std::optional<std::string>& domain) {
  state("openvpnDisconnect", domain);
}

void CallbackPrinter::openvpnError(const std::optional<std::string>& domain) {
  state("openvpnError", domain);
}

void CallbackPrinter::openvpnReconnect(const std::optional<std::string>& domain) {
  state("openvpnReconnect", domain);
}

void CallbackPrinter::openvpnDataUsage(int64_t bytesIn, int64_t bytesOut) {
  printLine("openvpnDataUsage: " + std::to_string(bytesIn) + " " + std::to_string(bytesOut));
}

void CallbackPrinter::printLine(const std::string& line) {
  // A function-local mutex, shared by every instance and every caller of printLine.
  static std::mutex output;
  std::lock_guard lock(output);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

void CallbackPrinter::state(const char* name, const std::optional<std::string>& domain) {
  // An absent domain prints as nothing after the colon, as in "openvpnError: ", and the hook runs
  // only once the line is out.
  printLine(std::string(name) + ": " + domain.value_or(""));
  didPrintState(name);
}
