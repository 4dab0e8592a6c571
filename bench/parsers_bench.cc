// Classifying and parsing one management line of each kind, as the management client does for
// every line (classification, then the constructor of its kind). The floor: the bare compiled
// state pattern searched over the same line.

#include <benchmark/benchmark.h>

#include <string>

#include "helper/openvpn_bytecount_command.h"
#include "helper/openvpn_command_parser.h"
#include "helper/openvpn_password_command.h"
#include "helper/openvpn_state_command.h"
#include "platform/text/regex.h"

namespace {

void handle(const std::string& line) {
  switch (OpenvpnCommandParser::parse(line)) {
    case OpenvpnCommand::State: benchmark::DoNotOptimize(OpenvpnStateCommand::create(line)); break;
    case OpenvpnCommand::Bytecount: benchmark::DoNotOptimize(OpenvpnBytecountCommand::create(line)); break;
    case OpenvpnCommand::Password: benchmark::DoNotOptimize(OpenvpnPasswordCommand::create(line)); break;
    case OpenvpnCommand::Hold:
    case OpenvpnCommand::Unknown: break;
  }
}

std::string outsideBmp(size_t characters) {
  std::string text;
  for (size_t i = 0; i < characters; ++i) text += "\xF0\x9F\x98\x80";  // U+1F600
  return text;
}

const std::string kState = ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.6,203.0.113.5,1194,,";
const std::string kLongState = outsideBmp(2000) + kState;

void Line(benchmark::State& state, const std::string& line) {
  for (auto _ : state) handle(line);
  state.SetItemsProcessed(state.iterations());
}

void Floor(benchmark::State& state, const std::string& line) {
  static const auto regex =
      platform::Regex::compile(R"(>STATE:(\d*),([^,]+),([^,]*),([\d\.]*),([\d\.]*).*$)", true);
  for (auto _ : state) benchmark::DoNotOptimize(regex->firstMatch(line));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(Line, state, kState);
BENCHMARK_CAPTURE(Line, bytecount, std::string(">BYTECOUNT:123456789,987654321"));
BENCHMARK_CAPTURE(Line, password, std::string(">PASSWORD:Need 'Auth' username/password"));
BENCHMARK_CAPTURE(Line, password_refused, std::string(">PASSWORD:Verification Failed: 'Auth'"));
BENCHMARK_CAPTURE(Line, hold, std::string(">HOLD:Waiting for hold release:0"));
BENCHMARK_CAPTURE(Line, unknown, std::string(">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info"));
BENCHMARK_CAPTURE(Line, state_after_2000_outside_bmp, kLongState);
BENCHMARK_CAPTURE(Floor, state_regex_only, kState);
BENCHMARK_CAPTURE(Floor, state_regex_only_after_2000_outside_bmp, kLongState);

}  // namespace

BENCHMARK_MAIN();
