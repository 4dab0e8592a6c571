/*
 * Converts between PlistValue and property-list bytes through libplist. decode detects binary or
 * XML, runs the matching pre-check (BinaryPlistWalker or XmlPlistScanner) before libplist parses
 * anything, converts the resulting tree with fromNode, and compares the converted value count with
 * the pre-check's count to catch values libplist dropped. toXml and toBinary go the other way
 * through toNode. Node owns each libplist tree, so it is freed on every return path.
 */
#include "platform/plist/plist_value.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/plist/binary_plist_walker.h"
#include "platform/plist/xml_plist_scanner.h"
#include "platform/text/text.h"

namespace platform {
namespace {

// Node frees the libplist root with plist_free when it leaves scope.
struct NodeDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Text a property list can carry and give back unchanged: well-formed UTF-8 without NUL.
bool isPlainText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && text::decodeUtf8(text).has_value();
}

// One unconvertible node fails the whole tree: a null node, a depth past kMaxDepth, an unhandled
// type, text that is not plain, or any failing child.
std::optional<PlistValue> fromNode(plist_t node, int depth) {
  if (node == nullptr || depth > PlistLimits::kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return PlistValue(b != 0);
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // The cast keeps all 64 bits, and toNode casts back, so the same bits are written again.
      return PlistValue(static_cast<int64_t>(v));
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return PlistValue(v);
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* p = plist_get_string_ptr(node, &length);
      // Copied by length, not up to a NUL, so isPlainText sees an embedded NUL and refuses the
      // string; a null pointer gives an empty string.
      std::string value(p ? p : "", p ? length : 0);
      if (!isPlainText(value)) return std::nullopt;
      return PlistValue(std::move(value));
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* p = plist_get_data_ptr(node, &length);
      return PlistValue(PlistValue::Data{std::string(p ? p : "", p ? length : 0)});
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return PlistValue(PlistValue::Date{sec, usec});
    }
    case PLIST_UID: {
      uint64_t v = 0;
      plist_get_uid_val(node, &v);
      return PlistValue(PlistValue::Uid{v});
    }
    case PLIST_ARRAY: {
      PlistValue::Array array;
      // The size is only a capacity hint; the loop below decides what goes in.
      array.reserve(plist_array_get_size(node));
      // Walked with an iterator: fetching item i by index walks the list from its start.
      plist_array_iter it = nullptr;
      plist_array_new_iter(node, &it);
      if (it == nullptr) return std::nullopt;
      bool ok = true;
      for (;;) {
        plist_t child = nullptr;
        plist_array_next_item(node, it, &child);
        // A null child marks the end of the array.
        if (child == nullptr) break;
        auto item = fromNode(child, depth + 1);
        if (!item) {
          ok = false;
          break;
        }
        array.push_back(std::move(*item));
      }
      free(it);
      if (!ok) return std::nullopt;
      return PlistValue(std::move(array));
    }
    case PLIST_DICT: {
      PlistValue::Dictionary dict;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (it == nullptr) return std::nullopt;
      bool ok = true;
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        // A null value marks the end; any key handed back with it is still freed.
        if (value == nullptr) {
          free(key);
          break;
        }
        auto item = fromNode(value, depth + 1);
        if (!item || key == nullptr || !isPlainText(key)) {
          free(key);
          ok = false;
          break;
        }
        // A key seen twice keeps its last value, one value fewer than the pre-check counted, which
        // decode then reports as Unrepresentable.
        dict.insert_or_assign(std::string(key), std::move(*item));
        free(key);
      }
      free(it);
      if (!ok) return std::nullopt;
      return PlistValue(std::move(dict));
    }
    default:
      return std::nullopt;
  }
}

// Children are appended to their parent node, so freeing the root frees the whole tree. Only a
// type outside the switch yields nullptr.
plist_t toNode(const PlistValue& value) {
  switch (value.type()) {
    case PlistValue::Type::Boolean:
      return plist_new_bool(*value.asBoolean() ? 1 : 0);
    case PlistValue::Type::Integer:
      return plist_new_uint(static_cast<uint64_t>(*value.asInteger()));
    case PlistValue::Type::Real:
      return plist_new_real(*value.asReal());
    case PlistValue::Type::String:
      // libplist keeps strings NUL-terminated: text holding a NUL is cut there.
      return plist_new_string(value.asString()->c_str());
    case PlistValue::Type::Data: {
      const auto& bytes = value.asData()->bytes;
      return plist_new_data(bytes.data(), bytes.size());
    }
    case PlistValue::Type::Date: {
      const auto& d = value.asDate();
      return plist_new_date(d.seconds, d.microseconds);
    }
    case PlistValue::Type::Uid:
      return plist_new_uid(value.asUid().value);
    case PlistValue::Type::Array: {
      plist_t node = plist_new_array();
      for (const auto& item : *value.asArray()) plist_array_append_item(node, toNode(item));
      return node;
    }
    case PlistValue::Type::Dictionary: {
      plist_t node = plist_new_dict();
      for (const auto& [key, item] : *value.asDictionary())
        plist_dict_set_item(node, key.c_str(), toNode(item));
      return node;
    }
  }
  return nullptr;
}

// Counts the value plus every array item and dictionary value, but not keys, as the binary walker
// does. {"a": [1, 2]} counts 1 + 1 + 2 = 4.
uint64_t countValues(const PlistValue& value) {
  uint64_t count = 1;
  if (const auto* array = value.asArray())
    for (const auto& item : *array) count += countValues(item);
  if (const auto* dictionary = value.asDictionary())
    for (const auto& [key, item] : *dictionary) count += countValues(item);
  return count;
}

}  // namespace

PlistValue PlistValue::stringArray(const std::vector<std::string>& strings) {
  Array array;
  array.reserve(strings.size());
  for (const auto& s : strings) array.emplace_back(s);
  return PlistValue(std::move(array));
}

// Fails if this is not an array or any item is not a string; an empty array gives an empty vector.
std::optional<std::vector<std::string>> PlistValue::asStringArray() const {
  const Array* array = asArray();
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> strings;
  strings.reserve(array->size());
  for (const auto& item : *array) {
    const std::string* s = item.asString();
    if (s == nullptr) return std::nullopt;
    strings.push_back(*s);
  }
  return strings;
}

PlistValue::Decoded PlistValue::decode(std::string_view bytes) {
  // libplist takes a 32-bit length, so longer input, like empty input, is refused before any
  // parsing.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return {};
  const auto length = static_cast<uint32_t>(bytes.size());
  const bool binary = plist_is_binary(bytes.data(), length);
  // The pre-check runs before libplist sees the bytes, so nothing past the limits is ever
  // expanded.
  const PlistCheck check = binary ? BinaryPlistWalker::check(bytes) : XmlPlistScanner::check(bytes);
  if (check.verdict != PlistVerdict::Fits) return {check.verdict, std::nullopt};
  plist_t root = nullptr;
  if (binary) {
    plist_from_bin(bytes.data(), length, &root);
  } else {
    plist_from_xml(bytes.data(), length, &root);
  }
  // libplist could not parse what the pre-check let through.
  if (root == nullptr) return {};
  Node node(root);
  auto value = fromNode(node.get(), 0);
  // libplist took it, so it is well-formed; a value it dropped (a repeated key) or one PlistValue
  // cannot carry makes the whole list one that cannot be written back as it was.
  if (!value || countValues(*value) != check.values) return {PlistVerdict::Unrepresentable, {}};
  return {PlistVerdict::Fits, std::move(value)};
}

std::optional<PlistValue> PlistValue::fromBytes(std::string_view bytes) {
  // Only the value is kept; the reason for a failure is lost.
  return decode(bytes).value;
}

std::string PlistValue::toXml() const {
  Node node(toNode(*this));
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_xml(node.get(), &out, &length);
  // A null output from libplist gives an empty string, and the buffer is freed with libplist's own
  // free function.
  std::string xml(out ? out : "", out ? length : 0);
  plist_to_xml_free(out);
  return xml;
}

std::string PlistValue::toBinary() const {
  Node node(toNode(*this));
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_bin(node.get(), &out, &length);
  std::string bin(out ? out : "", out ? length : 0);
  plist_to_bin_free(out);
  return bin;
}

}  // namespace platform
