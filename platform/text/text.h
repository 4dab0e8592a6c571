#pragma once
// Text helpers over UTF-8 std::string, with the exact character sets the daemon and the tool rely
// on. Pure functions: no I/O, no shared state, callable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// The bytes as text when they are well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF, no cut sequence); absent otherwise. Empty input is the empty text.
std::optional<std::string> decodeUtf8(std::string_view bytes);

// The bytes as text, each ill-formed sequence replaced by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

// Removes from both ends every white-space-and-line-end character: the Unicode space separators
// (category Zs), U+0009 to U+000D, U+0085, U+2028 and U+2029. Inner characters stay.
// The input must be well-formed UTF-8.
std::string trim(std::string_view text);

// Splits at line terminators: LF, CR, CR LF (one terminator), U+0085, U+2028, U+2029.
// Terminators are not part of a line; two in a row give an empty line; text after the last
// terminator is a line of its own; nothing after it gives no further line; "" gives no lines.
std::vector<std::string> splitLines(std::string_view text);

// Every occurrence of `from` (non-empty) replaced by `to`, scanning left to right.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// The text made safe to show on one line: each control character (U+0000 to U+001F, U+007F to
// U+009F), each line or paragraph separator (U+2028, U+2029) and each byte that is not part of
// well-formed UTF-8 is written as an escape ("\n", "\r", "\t", "\xHH" for a byte or a C0 or
// DEL character, "\u{HHHH}" for the others), and a backslash as "\\", so an escape in the
// result always stands for what was there. Everything else stays as it is.
std::string escapeControls(std::string_view text);

std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The non-empty pieces between separators: "a,,b," gives {"a", "b"}; "" gives none.
std::vector<std::string> splitNonEmpty(std::string_view text, char separator);

inline bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace platform::text
