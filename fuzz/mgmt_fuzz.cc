// Management text as the client reads it: bytes decoded as UTF-8, split into lines, each line
// classified and, for the three kinds that carry data, parsed. What must hold for every line:
// the class follows the first marker in the fixed order; a parsed state's fields are pieces of
// the line of the kinds the pattern admits; a parse rebuilt into a plain line parses the same;
// a password state follows its phrases; byte counts are the plain decimal numbers of the line.
// A pattern's `$` is ICU's: it matches at the end of the line and also before one final line
// terminator, so a property about how a line ends allows that terminator too.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "helper/openvpn_bytecount_command.h"
#include "helper/openvpn_command_parser.h"
#include "helper/openvpn_password_command.h"
#include "helper/openvpn_state_command.h"
#include "platform/text/text.h"

namespace {

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

template <typename Allowed>
bool onlyCharacters(std::string_view text, Allowed allowed) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !allowed(c)) return false;
  }
  return true;
}

// The line without the one final line terminator that ICU's `$` may stand before: LF, VT, FF,
// CR, CR LF, U+0085, U+2028 or U+2029. Lines come split at the others, so here a final VT or FF
// is what may be left, but the rule is the pattern's, written out whole.
std::string_view beforeFinalTerminator(std::string_view line) {
  for (const std::string_view end :
       {"\r\n", "\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (line.ends_with(end)) return line.substr(0, line.size() - end.size());
  }
  return line;
}

bool isDigit(UChar32 c) { return u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }

const char* stateWord(OpenvpnState state) {
  switch (state) {
    case OpenvpnState::Exiting: return "EXITING";
    case OpenvpnState::Reconnecting: return "RECONNECTING";
    case OpenvpnState::Connected: return "CONNECTED";
    case OpenvpnState::Unknown: break;
  }
  return "WAIT";
}

void checkClass(std::string_view line, OpenvpnCommand command) {
  OpenvpnCommand expected = OpenvpnCommand::Unknown;
  if (contains(line, ">STATE:"))
    expected = OpenvpnCommand::State;
  else if (contains(line, ">HOLD:"))
    expected = OpenvpnCommand::Hold;
  else if (contains(line, ">PASSWORD:"))
    expected = OpenvpnCommand::Password;
  else if (contains(line, ">BYTECOUNT:"))
    expected = OpenvpnCommand::Bytecount;
  FUZZ_CHECK(command == expected);
}

void checkState(std::string_view line) {
  const auto command = OpenvpnStateCommand::create(line);
  if (!command) return;
  for (const std::string* field : {&command->time(), &command->description(), &command->localIp(),
                                   &command->remoteIp()}) {
    FUZZ_CHECK(contains(line, *field));
    FUZZ_CHECK(!contains(*field, ","));
  }
  FUZZ_CHECK(onlyCharacters(command->time(), isDigit));
  const auto digitOrDot = [](UChar32 c) { return c == '.' || isDigit(c); };
  FUZZ_CHECK(onlyCharacters(command->localIp(), digitOrDot));
  FUZZ_CHECK(onlyCharacters(command->remoteIp(), digitOrDot));
  const std::string rebuilt = ">STATE:" + command->time() + "," + stateWord(command->state()) + "," +
                              command->description() + "," + command->localIp() + "," +
                              command->remoteIp();
  const auto again = OpenvpnStateCommand::create(rebuilt);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->time() == command->time() && again->state() == command->state() &&
             again->description() == command->description() &&
             again->localIp() == command->localIp() && again->remoteIp() == command->remoteIp());
}

void checkBytecount(std::string_view line) {
  const auto command = OpenvpnBytecountCommand::create(line);
  if (!command) return;
  FUZZ_CHECK(command->bytesIn() >= 0 && command->bytesOut() >= 0);
  // The counts end the line (the out count last, perhaps with leading zeros), before at most one
  // final line terminator.
  const std::string out = std::to_string(command->bytesOut());
  FUZZ_CHECK(beforeFinalTerminator(line).ends_with(out));
  const auto again = OpenvpnBytecountCommand::create(
      ">BYTECOUNT:" + std::to_string(command->bytesIn()) + "," + out);
  FUZZ_CHECK(again && again->bytesIn() == command->bytesIn() && again->bytesOut() == command->bytesOut());
}

void checkPassword(std::string_view line) {
  const auto command = OpenvpnPasswordCommand::create(line);
  const bool refused = contains(line, "Verification Failed: 'Auth'");
  const bool asked = contains(line, "Need 'Auth' username/password");
  if (line.starts_with(">PASSWORD:")) {
    // The match starts at the line's start, so the phrases anywhere in the line decide.
    FUZZ_CHECK(command.has_value() == (refused || asked));
    if (refused) FUZZ_CHECK(command->state() == OpenvpnPasswordState::AuthError);
  }
  if (!command) return;
  if (command->state() == OpenvpnPasswordState::AuthError)
    FUZZ_CHECK(refused);
  else
    FUZZ_CHECK(asked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A byte count built from the input's first bytes always parses back to itself.
  if (size >= 16) {
    int64_t in, out;
    std::memcpy(&in, data, 8);
    std::memcpy(&out, data + 8, 8);
    in &= INT64_MAX, out &= INT64_MAX;
    const auto command = OpenvpnBytecountCommand::create(
        ">BYTECOUNT:" + std::to_string(in) + "," + std::to_string(out));
    FUZZ_CHECK(command && command->bytesIn() == in && command->bytesOut() == out);
  }

  const auto text = platform::text::decodeUtf8(bytes);
  if (!text) return 0;
  for (const auto& line : platform::text::splitLines(*text)) {
    const OpenvpnCommand command = OpenvpnCommandParser::parse(line);
    checkClass(line, command);
    switch (command) {
      case OpenvpnCommand::State: checkState(line); break;
      case OpenvpnCommand::Bytecount: checkBytecount(line); break;
      case OpenvpnCommand::Password: checkPassword(line); break;
      case OpenvpnCommand::Hold:
      case OpenvpnCommand::Unknown: break;
    }
    // Every parser copes with every line, whatever its class.
    (void)OpenvpnStateCommand::create(line);
    (void)OpenvpnBytecountCommand::create(line);
    (void)OpenvpnPasswordCommand::create(line);
  }
  return 0;
}
