/*
 * Builds, prints and reads the signed payload text. parse() accepts only the exact four-line form,
 * in order, with nothing after it. find() cuts a candidate slice out of raw signature bytes and
 * leaves the decision to parse(). toText() writes the same form, so a parsed payload prints back
 * to the text it came from. create() checks only the identifier.
 */
#include "platform/codesign/code_signature_payload.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace platform {
namespace {

constexpr std::string_view kHeader = "quillon-code-signature-v2\n";
constexpr std::string_view kIdentifierKey = "identifier=";
constexpr std::string_view kSizeKey = "size=";
constexpr std::string_view kDigestKey = "sha256=";
constexpr char kHex[] = "0123456789abcdef";

bool isValidIdentifier(std::string_view s) {
  // Length must be 1 to 255, using word characters only, so the empty identifier is refused.
  return !s.empty() && s.size() <= 255 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Upper-case hex is refused, so the digest line has only the lower-case form that toText()
  // writes.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Takes "<key><value>\n" off the front of `text`.
std::optional<std::string_view> takeLine(std::string_view& text, std::string_view key) {
  if (text.substr(0, key.size()) != key) return std::nullopt;
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  // The value runs from the key to the first newline. text then loses the whole line, so the next
  // call sees the following line.
  std::string_view value = text.substr(key.size(), end - key.size());
  text.remove_prefix(end + 1);
  return value;
}

// A decimal without sign or leading zeros that fits in 64 bits.
std::optional<uint64_t> parseSize(std::string_view text) {
  // Leading zeros are refused so each size has one spelling: 0 passes and 012 fails.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports overflow as an error and accepts no sign, and the end check refuses
  // trailing characters such as 12x.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

CodeSignaturePayload::CodeSignaturePayload(std::string identifier, uint64_t executableSize,
                                           const Digest& sha256)
    : identifier_(std::move(identifier)), size_(executableSize), sha256_(sha256) {}

std::optional<CodeSignaturePayload> CodeSignaturePayload::create(std::string identifier,
                                                                 uint64_t executableSize,
                                                                 const Digest& sha256) {
  if (!isValidIdentifier(identifier)) return std::nullopt;
  return CodeSignaturePayload(std::move(identifier), executableSize, sha256);
}

std::optional<CodeSignaturePayload> CodeSignaturePayload::parse(std::string_view text) {
  // The key is the header without its newline, so only a header line with nothing after it yields
  // the empty value required below.
  const auto header = takeLine(text, kHeader.substr(0, kHeader.size() - 1));
  if (!header || !header->empty()) return std::nullopt;
  const auto identifier = takeLine(text, kIdentifierKey);
  if (!identifier || !isValidIdentifier(*identifier)) return std::nullopt;
  const auto sizeText = takeLine(text, kSizeKey);
  const auto size = sizeText ? parseSize(*sizeText) : std::nullopt;
  if (!size) return std::nullopt;
  const auto hex = takeLine(text, kDigestKey);
  // text must be empty here, so any byte after the digest line's newline refuses the payload.
  if (!hex || hex->size() != 64 || !text.empty()) return std::nullopt;
  Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) {
    // Byte i comes from hex characters 2i and 2i+1, high nibble first, so a5 gives 0xa5.
    const int high = hexValue((*hex)[2 * i]);
    const int low = hexValue((*hex)[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return CodeSignaturePayload(std::string(*identifier), *size, digest);
}

std::optional<CodeSignaturePayload> CodeSignaturePayload::find(std::string_view bytes) {
  const size_t start = bytes.find(kHeader);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view digestLine = "\nsha256=";
  // Searching from start finds the digest line that follows this header rather than an earlier
  // one.
  const size_t digest = bytes.find(digestLine, start);
  // end covers the newline before sha256=, the key, 64 hex digits and the closing newline, so a
  // match at offset 100 gives end 173. A missing line leaves npos, which the next check refuses.
  const size_t end = digest == std::string_view::npos ? digest : digest + digestLine.size() + 64 + 1;
  if (end > bytes.size()) return std::nullopt;
  // Any malformed line between the header and the digest still fails inside parse().
  return parse(bytes.substr(start, end - start));
}

std::string CodeSignaturePayload::toText() const {
  std::string text(kHeader);
  text += kIdentifierKey;
  text += identifier_;
  text += '\n';
  text += kSizeKey;
  // to_string prints no leading zeros, matching what parseSize accepts.
  text += std::to_string(size_);
  text += '\n';
  text += kDigestKey;
  for (uint8_t b : sha256_) {
    text += kHex[b >> 4];
    text += kHex[b & 0xf];
  }
  text += '\n';
  return text;
}

}  // namespace platform
