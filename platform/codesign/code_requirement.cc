/*
 * Turns requirement text into an immutable tree of shared nodes in two passes, a tokenizer and
 * then a recursive-descent parser, and evaluates that tree against a CodeIdentity. parse() returns
 * nothing when either pass fails, and the constructor is private and called only from there, so a
 * CodeRequirement always holds a complete tree. Or and And nodes hold operand lists. The other
 * kinds keep their text and, for certificate fields, a chain index. After parsing, the tree is
 * only read, so evaluation keeps no state between calls.
 */
#include "platform/codesign/code_requirement.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct CodeRequirement::Node {
  enum class Kind { Or, And, Anchor, Identifier, CertificateField, LeafSubjectOu };
  Kind kind;
  std::vector<std::shared_ptr<const Node>> operands;  // Or, And
  std::string text;                                  // identifier, OID or OU value
  // Index 0 is the leaf; the word leaf in the text also becomes 0.
  size_t certificateIndex = 0;                       // CertificateField
};

namespace {

using Node = CodeRequirement::Node;

// Deeper nesting than any sensible requirement; bounds the parser's recursion.
constexpr int kMaxDepth = 32;
// No real chain is this long; keeps the index in a sane range.
constexpr size_t kMaxCertificateIndex = 16;

enum class TokenKind { Word, String, Open, Close, OpenBracket, CloseBracket, Equals };

struct Token {
  TokenKind kind;
  std::string text;
};

// Dots count as word characters, so field.1.2.3 and subject.OU each come out as a single Word
// token.
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::optional<std::vector<Token>> tokenize(std::string_view s) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (s.substr(i, 2) == "/*") {
      const size_t end = s.find("*/", i + 2);
      // An unclosed comment makes the whole text fail rather than being dropped.
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
    } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=') {
      static constexpr std::pair<char, TokenKind> kPunctuation[] = {
          {'(', TokenKind::Open},         {')', TokenKind::Close}, {'[', TokenKind::OpenBracket},
          {']', TokenKind::CloseBracket}, {'=', TokenKind::Equals}};
      // Exactly one entry matches c, because the outer branch only admits these five characters.
      for (const auto& [ch, kind] : kPunctuation) {
        if (ch == c) tokens.push_back({kind, std::string(1, c)});
      }
      ++i;
    } else if (c == '"') {
      std::string text;
      ++i;
      for (;;) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') break;
        // A backslash makes the next character literal, so \" puts a quote into the text. A
        // backslash at the very end fails.
        if (s[i] == '\\') {
          if (++i >= s.size()) return std::nullopt;
        }
        text.push_back(s[i++]);
      }
      ++i;
      tokens.push_back({TokenKind::String, std::move(text)});
    } else if (isWordChar(c)) {
      const size_t start = i;
      while (i < s.size() && isWordChar(s[i])) ++i;
      tokens.push_back({TokenKind::Word, std::string(s.substr(start, i - start))});
    } else {
      // Any other character, such as ';' or '{', makes the text unparseable.
      return std::nullopt;
    }
  }
  return tokens;
}

bool isNumber(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dotted decimal with at least two arcs and no leading zeros, the form OpenSSL prints, so that
// OIDs compare as text.
bool isCanonicalOid(std::string_view s) {
  size_t arcs = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    // When no dot is left, a length of npos takes the rest of s as the last arc.
    const std::string_view arc = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!isNumber(arc) || (arc.size() > 1 && arc[0] == '0')) return false;
    ++arcs;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // For example, 1.2 passes. A single arc such as 1 fails, and so do a leading zero as in 1.02 and
  // an empty arc as in 1..2 or 1.2.
  return arcs >= 2;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::shared_ptr<const Node> parseAll() {
    auto root = parseOr(0);
    // Leftover tokens fail the parse, so text ending in a stray ')' is refused instead of being
    // read up to it.
    if (!root || pos_ != tokens_.size()) return nullptr;
    return root;
  }

 private:
  const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }

  bool acceptWord(std::string_view word) {
    const Token* t = peek();
    if (t && t->kind == TokenKind::Word && t->text == word) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool accept(TokenKind kind) {
    const Token* t = peek();
    if (t && t->kind == kind) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::shared_ptr<const Node> parseOr(int depth) {
    // Or is the outer level and And the inner, so a or b and c parses as Or(a, And(b, c)).
    return parseList(depth, "or", Node::Kind::Or, &Parser::parseAnd);
  }

  std::shared_ptr<const Node> parseAnd(int depth) {
    return parseList(depth, "and", Node::Kind::And, &Parser::parsePrimary);
  }

  std::shared_ptr<const Node> parseList(int depth, std::string_view op, Node::Kind kind,
                                        std::shared_ptr<const Node> (Parser::*operand)(int)) {
    auto first = (this->*operand)(depth);
    if (!first) return nullptr;
    // A single operand is returned bare, so a lone term never gets a one-child Or or And wrapper.
    if (!(peek() && peek()->kind == TokenKind::Word && peek()->text == op)) return first;
    auto node = std::make_shared<Node>(Node{kind, {std::move(first)}, {}, 0});
    // A chain builds one flat node: a and b and c gives one And with three operands.
    while (acceptWord(op)) {
      auto next = (this->*operand)(depth);
      if (!next) return nullptr;
      node->operands.push_back(std::move(next));
    }
    return node;
  }

  std::shared_ptr<const Node> parsePrimary(int depth) {
    // Depth grows only at a parenthesis, so 31 nested parentheses parse and a 32nd fails here.
    if (depth >= kMaxDepth) return nullptr;
    if (accept(TokenKind::Open)) {
      auto inner = parseOr(depth + 1);
      if (!inner || !accept(TokenKind::Close)) return nullptr;
      return inner;
    }
    if (acceptWord("anchor")) {
      // Only the full phrase anchor apple generic is accepted.
      if (!acceptWord("apple") || !acceptWord("generic")) return nullptr;
      return std::make_shared<Node>(Node{Node::Kind::Anchor, {}, {}, 0});
    }
    if (acceptWord("identifier")) {
      const Token* t = peek();
      if (!t || t->kind != TokenKind::String) return nullptr;
      ++pos_;
      // t is read after ++pos_, but it still points into tokens_, which never changes once the
      // parser is built.
      return std::make_shared<Node>(Node{Node::Kind::Identifier, {}, t->text, 0});
    }
    if (acceptWord("certificate")) return parseCertificate();
    return nullptr;
  }

  std::shared_ptr<const Node> parseCertificate() {
    const Token* which = peek();
    if (!which || which->kind != TokenKind::Word) return nullptr;
    ++pos_;
    size_t index = 0;
    if (which->text != "leaf") {
      // A number may have at most two digits and no leading zero, and is then capped at
      // kMaxCertificateIndex: 7 and 16 pass, while 17, 07 and 100 fail.
      if (!isNumber(which->text) || (which->text.size() > 1 && which->text[0] == '0') ||
          which->text.size() > 2)
        return nullptr;
      index = std::stoul(which->text);
      if (index > kMaxCertificateIndex) return nullptr;
    }
    if (!accept(TokenKind::OpenBracket)) return nullptr;
    const Token* field = peek();
    if (!field || field->kind != TokenKind::Word) return nullptr;
    ++pos_;
    if (!accept(TokenKind::CloseBracket)) return nullptr;

    constexpr std::string_view kFieldPrefix = "field.";
    if (std::string_view(field->text).substr(0, kFieldPrefix.size()) == kFieldPrefix) {
      std::string oid = field->text.substr(kFieldPrefix.size());
      // The OID after the prefix must be canonical, because evaluate compares it to the identity's
      // OIDs as plain text.
      if (!isCanonicalOid(oid)) return nullptr;
      return std::make_shared<Node>(Node{Node::Kind::CertificateField, {}, std::move(oid), index});
    }
    // subject.OU is allowed only after leaf, so certificate 0[subject.OU] fails even though 0 also
    // means the leaf.
    if (field->text == "subject.OU" && which->text == "leaf") {
      if (!accept(TokenKind::Equals)) return nullptr;
      const Token* value = peek();
      if (!value) return nullptr;
      // A bare and or or here would read as an operator, so it is refused as a value; written in
      // quotes, it is taken as the value.
      if (value->kind == TokenKind::Word && (value->text == "and" || value->text == "or"))
        return nullptr;
      if (value->kind != TokenKind::Word && value->kind != TokenKind::String) return nullptr;
      ++pos_;
      return std::make_shared<Node>(Node{Node::Kind::LeafSubjectOu, {}, value->text, 0});
    }
    return nullptr;
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

bool evaluate(const Node& node, const CodeIdentity& identity) {
  switch (node.kind) {
    case Node::Kind::Or:
      return std::any_of(node.operands.begin(), node.operands.end(),
                         [&](const auto& n) { return evaluate(*n, identity); });
    case Node::Kind::And:
      return std::all_of(node.operands.begin(), node.operands.end(),
                         [&](const auto& n) { return evaluate(*n, identity); });
    case Node::Kind::Anchor:
      return identity.anchorTrusted;
    case Node::Kind::Identifier:
      return identity.identifier == node.text;
    case Node::Kind::CertificateField: {
      // An index past the verified chain is simply false, so a term naming certificate 5 fails on
      // a three-certificate chain without making the whole requirement invalid.
      if (node.certificateIndex >= identity.chain.size()) return false;
      const auto& oids = identity.chain[node.certificateIndex].extensionOids;
      return std::find(oids.begin(), oids.end(), node.text) != oids.end();
    }
    case Node::Kind::LeafSubjectOu:
      // An absent OU never equals the text, so a leaf whose subject names no OU, or more than one,
      // fails this term.
      return !identity.chain.empty() &&
             identity.chain.front().subjectOrganizationalUnit == node.text;
  }
  return false;
}

}  // namespace

CodeRequirement::CodeRequirement(std::shared_ptr<const Node> root) : root_(std::move(root)) {}

std::optional<CodeRequirement> CodeRequirement::parse(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::nullopt;
  auto root = Parser(std::move(*tokens)).parseAll();
  if (!root) return std::nullopt;
  return CodeRequirement(std::move(root));
}

bool CodeRequirement::isSatisfiedBy(const CodeIdentity& identity) const {
  // root_ is never null, because the only constructor call passes a tree that parse() has checked.
  return evaluate(*root_, identity);
}

}  // namespace platform
