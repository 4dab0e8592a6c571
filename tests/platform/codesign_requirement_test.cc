/*
 * Tests CodeRequirement's parser against accepted and refused texts, its evaluation of the
 * authorized-client requirement against hand-built CodeIdentity values, and CodeSignaturePayload's
 * text form. identity() builds a certificate chain directly, so the requirement logic is checked
 * without any signed file. The payload test round-trips one value and lists texts that parse must
 * refuse.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/codesign/code_requirement.h"
#include "platform/codesign/code_signature_payload.h"

namespace platform {
namespace {

// The three field identifiers kAuthorized tests for. The identities in the table carry these same
// strings, so a match depends on the exact text.
constexpr char kAppStore[] = "1.2.840.113635.100.6.1.9";
constexpr char kDeveloperIdCa[] = "1.2.840.113635.100.6.2.6";
constexpr char kDeveloperIdApp[] = "1.2.840.113635.100.6.1.13";

// The helper's authorized-client requirement, with the team it is built with here.
constexpr char kAuthorized[] =
    "anchor apple generic and identifier \"com.quillon.Quillon\" and (certificate "
    "leaf[field.1.2.840.113635.100.6.1.9] /* exists */ or certificate "
    "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = "
    "TEAM123456)";

// Builds a chain of three entries: a leaf with leafOids and the subject OU, an issuer with
// issuerOids and no OU, and an empty third entry. "certificate 1" in a requirement therefore reads
// the issuer, and anchored sets whether the chain's anchor counts as trusted.
CodeIdentity identity(std::string identifier, std::vector<std::string> leafOids,
                      std::optional<std::string> ou, std::vector<std::string> issuerOids,
                      bool anchored = true) {
  CodeIdentity id;
  id.identifier = std::move(identifier);
  id.anchorTrusted = anchored;
  id.chain = {{std::move(leafOids), std::move(ou)}, {std::move(issuerOids), std::nullopt}, {}};
  return id;
}

// Accepted forms include nested parentheses, comments, escaped quotes and numeric certificate
// indexes. Refused forms include: unquoted identifiers, index words other than leaf, signed or
// zero-led indexes and OID parts, one-part OIDs, a bare word or "= value" after a field test,
// subject keys other than OU or OU on any certificate but the leaf, and the && operator.
TEST(CodeRequirement, ParsesOnlyTheLanguage) {
  static const struct {
    const char* text;
    bool parses;
  } kCases[] = {
      {kAuthorized, true},
      {"anchor apple generic", true},
      {"identifier \"a \\\"quoted\\\" name\"", true},
      {"certificate 2[field.1.2.3]", true},
      {"certificate leaf[subject.OU] = \"TEAM with space\"", true},
      {"((anchor apple generic))/* c */", true},
      {"", false},
      {"/* only a comment */", false},
      {"anchor apple", false},
      {"anchor apple generic and", false},
      {"anchor apple generic or or identifier \"x\"", false},
      {"identifier com.quillon.Quillon", false},
      {"identifier \"unterminated", false},
      {"(anchor apple generic", false},
      {"anchor apple generic)", false},
      {"anchor apple generic /* unterminated", false},
      {"certificate root[field.1.2.3]", false},
      {"certificate -1[field.1.2.3]", false},
      {"certificate 01[field.1.2.3]", false},
      {"certificate leaf[field.1]", false},
      {"certificate leaf[field.1.02.3]", false},
      {"certificate leaf[field.1.2.3] exists", false},
      {"certificate leaf[field.1.2.3] = x", false},
      {"certificate leaf[subject.CN] = x", false},
      {"certificate 1[subject.OU] = x", false},
      {"certificate leaf[subject.OU]", false},
      {"certificate leaf[subject.OU] = and", false},
      {"anchor trusted", false},
      {"identifier \"a\" && identifier \"b\"", false},
      {"info[CFBundleVersion] = \"1\"", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CodeRequirement::parse(c.text).has_value(), c.parses) << c.text;
  }
}

TEST(CodeRequirement, DeepNestingIsRefusedNotOverflowed) {
  // The inner requirement is valid, yet parse must refuse 100000 levels of nesting and return
  // nothing, with the test process still running afterwards.
  const std::string deep = std::string(100000, '(') + "anchor apple generic" + std::string(100000, ')');
  EXPECT_FALSE(CodeRequirement::parse(deep));
}

// Only two identities pass. One is a leaf carrying kAppStore. The other is a leaf with
// kDeveloperIdApp and OU TEAM123456 whose issuer carries kDeveloperIdCa; the team and both markers
// must hold together. Either way, the identifier must match and the anchor must be trusted.
TEST(CodeRequirement, EvaluatesTheAuthorizedClientRequirement) {
  static const struct {
    const char* name;
    CodeIdentity identity;
    bool satisfied;
  } kCases[] = {
      {"App Store marker", identity("com.quillon.Quillon", {kAppStore}, std::nullopt, {}), true},
      {"Developer ID markers and team",
       identity("com.quillon.Quillon", {kDeveloperIdApp}, "TEAM123456", {kDeveloperIdCa}), true},
      {"not anchored", identity("com.quillon.Quillon", {kAppStore}, std::nullopt, {}, false),
       false},
      {"other identifier", identity("com.quillon.Other", {kAppStore}, std::nullopt, {}), false},
      {"other team",
       identity("com.quillon.Quillon", {kDeveloperIdApp}, "OTHER", {kDeveloperIdCa}), false},
      {"Developer ID markers without the team",
       identity("com.quillon.Quillon", {kDeveloperIdApp}, std::nullopt, {kDeveloperIdCa}), false},
      {"leaf marker and team without the CA marker",
       identity("com.quillon.Quillon", {kDeveloperIdApp}, "TEAM123456", {}), false},
      {"CA marker on the leaf instead of the issuer",
       identity("com.quillon.Quillon", {kDeveloperIdApp, kDeveloperIdCa}, "TEAM123456", {}),
       false},
      {"no marker", identity("com.quillon.Quillon", {}, "TEAM123456", {}), false},
  };
  const auto requirement = CodeRequirement::parse(kAuthorized);
  ASSERT_TRUE(requirement);
  for (const auto& c : kCases) {
    EXPECT_EQ(requirement->isSatisfiedBy(c.identity), c.satisfied) << c.name;
  }
}

TEST(CodeRequirement, AndBindsMoreTightlyThanOr) {
  // x carries no markers and has three chain entries, so only identifier tests can hold for it,
  // and index 9 in the last check lies past the end.
  const CodeIdentity x = identity("x", {}, std::nullopt, {});
  // "a or b and c" is a or (b and c): true with a alone.
  EXPECT_TRUE(CodeRequirement::parse("identifier \"x\" or identifier \"y\" and identifier \"z\"")
                  ->isSatisfiedBy(x));
  // "(a or b) and c" is false without c.
  EXPECT_FALSE(CodeRequirement::parse("(identifier \"x\" or identifier \"y\") and identifier \"z\"")
                   ->isSatisfiedBy(x));
  // A certificate beyond the chain's end reads as absent.
  EXPECT_FALSE(CodeRequirement::parse("certificate 9[field.1.2.3]")->isSatisfiedBy(x));
}

TEST(CodeSignaturePayload, RoundTripsAndRejectsAnythingElse) {
  // Only the first and last digest bytes are nonzero, so both ends of the hex text are checked
  // after the round trip.
  CodeSignaturePayload::Digest digest{};
  digest[0] = 0xab;
  digest[31] = 0x01;
  // 18446744073709551615 is the largest 64-bit unsigned value, so the size must survive the text
  // form at full range; one more than it appears below among the refused texts.
  const auto payload = CodeSignaturePayload::create("com.quillon.Quillon", 18446744073709551615u, digest);
  ASSERT_TRUE(payload);
  const std::string text = payload->toText();
  const auto parsed = CodeSignaturePayload::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->identifier(), "com.quillon.Quillon");
  EXPECT_EQ(parsed->executableSize(), 18446744073709551615u);
  EXPECT_EQ(parsed->executableSha256(), digest);
  // A size of 0 parses as 0 rather than being refused.
  EXPECT_EQ(CodeSignaturePayload::parse("quillon-code-signature-v2\nidentifier=a\nsize=0\nsha256=" +
                                        std::string(64, '0') + "\n")->executableSize(), 0u);

  const std::string hex(64, 'a');
  const std::string v2 = "quillon-code-signature-v2\n";
  // Refused: empty text, an extra line, a missing final newline, the v1 or v2x header, a missing
  // size line, an empty or space-containing identifier, and a digest of 63 or upper-case hex
  // digits. Sizes are also refused when they are empty, have a leading zero or a sign, end in a
  // space, or exceed the 64-bit range.
  static const struct {
    std::string text;
  } kBad[] = {
      {""},
      {text + "extra\n"},
      {text.substr(0, text.size() - 1)},
      // The earlier format, which states no size.
      {"quillon-code-signature-v1\nidentifier=a\nsha256=" + hex + "\n"},
      {v2 + "identifier=a\nsha256=" + hex + "\n"},
      {v2 + "identifier=\nsize=1\nsha256=" + hex + "\n"},
      {v2 + "identifier=a b\nsize=1\nsha256=" + hex + "\n"},
      {v2 + "identifier=a\nsize=1\nsha256=" + hex.substr(1) + "\n"},
      {v2 + "identifier=a\nsize=1\nsha256=" + std::string(64, 'A') + "\n"},
      {v2 + "identifier=a\nsize=\nsha256=" + hex + "\n"},
      {v2 + "identifier=a\nsize=01\nsha256=" + hex + "\n"},
      {v2 + "identifier=a\nsize=-1\nsha256=" + hex + "\n"},
      {v2 + "identifier=a\nsize=+1\nsha256=" + hex + "\n"},
      {v2 + "identifier=a\nsize=1 \nsha256=" + hex + "\n"},
      {v2 + "identifier=a\nsize=18446744073709551616\nsha256=" + hex + "\n"},
      {"quillon-code-signature-v2x\nidentifier=a\nsize=1\nsha256=" + hex + "\n"},
  };
  for (const auto& c : kBad) EXPECT_FALSE(CodeSignaturePayload::parse(c.text)) << c.text;
  // create checks the identifier too, not only parse: one containing a newline yields nothing.
  EXPECT_FALSE(CodeSignaturePayload::create("bad\nname", 1, digest));
}

}  // namespace
}  // namespace platform
