/*
 * Converts between WireMessage and the bytes of one binary property list. encode() builds a
 * dictionary whose keys depend on the kind. decode() parses the bytes, then accepts only the exact
 * key sets of an admission, a call or a reply, and rejects any extra or missing key.
 */
#include "platform/xpc/wire_message.h"

namespace platform::xpc {
namespace {

// The standard header of a binary property list. It is checked before parsing, so XML or other
// formats are refused cheaply.
constexpr std::string_view kBinaryMagic = "bplist00";

std::optional<Arguments> argumentsFrom(const PlistValue& value) {
  const auto* array = value.asArray();
  if (!array) return std::nullopt;
  Arguments arguments;
  arguments.reserve(array->size());
  for (const auto& element : *array) {
    if (const auto* dictionary = element.asDictionary()) {
      // A non-empty dictionary is not an allowed argument, and it fails the whole array rather
      // than only that element.
      if (!dictionary->empty()) return std::nullopt;
      arguments.emplace_back(std::nullopt);
    } else {
      arguments.emplace_back(element);
    }
  }
  return arguments;
}

std::optional<int64_t> identifierFrom(const PlistValue& value) {
  const auto* integer = value.asInteger();
  // Negative identifiers are refused, so every accepted replyId or replyTo is at least 0.
  if (!integer || *integer < 0) return std::nullopt;
  return *integer;
}

}  // namespace

WireMessage WireMessage::call(std::string selector, Arguments arguments,
                              std::optional<int64_t> replyId) {
  WireMessage message;
  message.kind = Kind::Call;
  message.selector = std::move(selector);
  message.arguments = std::move(arguments);
  message.replyId = replyId;
  return message;
}

WireMessage WireMessage::reply(int64_t replyTo, Arguments arguments) {
  WireMessage message;
  message.kind = Kind::Reply;
  message.replyTo = replyTo;
  message.arguments = std::move(arguments);
  return message;
}

WireMessage WireMessage::admission() {
  WireMessage message;
  message.kind = Kind::Admission;
  return message;
}

std::string WireMessage::encode() const {
  if (kind == Kind::Admission)
    return PlistValue(PlistValue::Dictionary{{"admitted", PlistValue(true)}}).toBinary();
  PlistValue::Array array;
  array.reserve(arguments.size());
  // A nil argument is written as a default-constructed PlistValue.
  for (const auto& argument : arguments) array.push_back(argument ? *argument : PlistValue());
  PlistValue::Dictionary dictionary{{"arguments", PlistValue(std::move(array))}};
  if (kind == Kind::Call) {
    dictionary.emplace("selector", PlistValue(selector));
    if (replyId) dictionary.emplace("replyId", PlistValue(*replyId));
  } else {
    dictionary.emplace("replyTo", PlistValue(replyTo));
  }
  return PlistValue(std::move(dictionary)).toBinary();
}

std::optional<WireMessage> WireMessage::decode(std::string_view bytes) {
  // The size limit is checked before any parsing work is done.
  if (bytes.size() > kMaxMessageSize || !bytes.starts_with(kBinaryMagic)) return std::nullopt;
  const auto root = PlistValue::fromBytes(bytes);
  if (!root) return std::nullopt;
  const auto* dictionary = root->asDictionary();
  if (!dictionary) return std::nullopt;
  const auto field = [&](const char* key) -> const PlistValue* {
    const auto it = dictionary->find(key);
    return it == dictionary->end() ? nullptr : &it->second;
  };
  if (const auto* admitted = field("admitted")) {
    // An admission must be exactly {"admitted": true}; an extra key or a false value rejects it.
    if (dictionary->size() != 1 || !admitted->asBoolean() || !*admitted->asBoolean())
      return std::nullopt;
    return admission();
  }
  const auto* argumentsValue = field("arguments");
  if (!argumentsValue) return std::nullopt;
  auto arguments = argumentsFrom(*argumentsValue);
  if (!arguments) return std::nullopt;

  WireMessage message;
  message.arguments = std::move(*arguments);
  if (const auto* selector = field("selector")) {
    const auto* text = selector->asString();
    // A dictionary with both a selector and replyTo is neither a call nor a reply.
    if (!text || text->empty() || field("replyTo")) return std::nullopt;
    message.kind = Kind::Call;
    message.selector = *text;
    if (const auto* replyId = field("replyId")) {
      message.replyId = identifierFrom(*replyId);
      if (!message.replyId) return std::nullopt;
    }
    // The key count rules out unknown keys: selector, arguments and replyId make 3, while selector
    // and arguments alone make 2.
    if (dictionary->size() != (message.replyId ? 3u : 2u)) return std::nullopt;
    return message;
  }
  const auto* replyTo = field("replyTo");
  // A reply holds only replyTo and arguments, so {"replyTo": 4, "arguments": [], "x": 1} is
  // refused.
  if (!replyTo || dictionary->size() != 2) return std::nullopt;
  const auto identifier = identifierFrom(*replyTo);
  if (!identifier) return std::nullopt;
  message.kind = Kind::Reply;
  message.replyTo = *identifier;
  return message;
}

}  // namespace platform::xpc
