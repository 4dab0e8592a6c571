// Classifying and parsing one management line of each kind, as the management client does for
// every line (classification, then the constructor of its kind).
//
// Floor/<kind>: the bare ICU search that the parse of that kind cannot do without: the same
// pattern, compiled by ICU with the same flag, searched over the same text as UTF-16 with a fresh
// matcher, as the parse does; nothing of ours around it (no classification, no group texts, no
// offsets back into UTF-8). The parse searches from the line's first '>', since every pattern
// begins with one; the floor searches the same text, so that it is never more work than the parse.
// Lines that no pattern searches (hold, unknown) have no floor.

#include <benchmark/benchmark.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "helper/openvpn_bytecount_command.h"
#include "helper/openvpn_command_parser.h"
#include "helper/openvpn_password_command.h"
#include "helper/openvpn_state_command.h"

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
const std::string kBytecount = ">BYTECOUNT:123456789,987654321";
const std::string kPassword = ">PASSWORD:Need 'Auth' username/password";
const std::string kPasswordRefused = ">PASSWORD:Verification Failed: 'Auth'";

// The patterns as the parsers hold them, so the floor cannot drift from what is measured.
template <typename Command>
std::string patternOf(const std::string& line) {
  const auto command = Command::create(line);
  if (!command) {
    std::fprintf(stderr, "sample line does not parse: %s\n", line.c_str());
    std::abort();
  }
  return command->pattern();
}

std::shared_ptr<const icu::RegexPattern> compile(const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::shared_ptr<const icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, parseError, status));
  if (U_FAILURE(status)) {
    std::fprintf(stderr, "pattern does not compile: %s\n", pattern.c_str());
    std::abort();
  }
  return compiled;
}

void Line(benchmark::State& state, const std::string& line) {
  for (auto _ : state) handle(line);
  state.SetItemsProcessed(state.iterations());
}

void Floor(benchmark::State& state, const std::string& pattern, const std::string& line) {
  const auto compiled = compile(pattern);
  const std::string_view text = std::string_view(line).substr(line.find('>'));
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  for (auto _ : state) {
    const auto input = icu::UnicodeString::fromUTF8(piece);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    const bool found = U_SUCCESS(status) && matcher->find(status);
    benchmark::DoNotOptimize(found);
    if (!found) {
      state.SkipWithError("the floor's search found nothing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

const std::string kStatePattern = patternOf<OpenvpnStateCommand>(kState);
const std::string kBytecountPattern = patternOf<OpenvpnBytecountCommand>(kBytecount);
const std::string kPasswordPattern = patternOf<OpenvpnPasswordCommand>(kPassword);

BENCHMARK_CAPTURE(Line, state, kState);
BENCHMARK_CAPTURE(Line, bytecount, kBytecount);
BENCHMARK_CAPTURE(Line, password, kPassword);
BENCHMARK_CAPTURE(Line, password_refused, kPasswordRefused);
BENCHMARK_CAPTURE(Line, state_after_2000_outside_bmp, kLongState);
BENCHMARK_CAPTURE(Line, hold, std::string(">HOLD:Waiting for hold release:0"));
BENCHMARK_CAPTURE(Line, unknown, std::string(">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info"));

BENCHMARK_CAPTURE(Floor, state, kStatePattern, kState);
BENCHMARK_CAPTURE(Floor, bytecount, kBytecountPattern, kBytecount);
BENCHMARK_CAPTURE(Floor, password, kPasswordPattern, kPassword);
BENCHMARK_CAPTURE(Floor, password_refused, kPasswordPattern, kPasswordRefused);
BENCHMARK_CAPTURE(Floor, state_after_2000_outside_bmp, kStatePattern, kLongState);

}  // namespace

BENCHMARK_MAIN();
