#include "platform/plist/plist_value.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/text/text.h"

namespace platform {
namespace {

struct NodeDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// libplist nests without limit; outside input must not exhaust the stack.
constexpr int kMaxDepth = 128;

uint64_t readBigEndian(const unsigned char* p, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value = (value << 8) | p[i];
  return value;
}

// libplist aborts (a failed assertion) on a dictionary key that holds a NUL character, so such
// input must never reach it. Walks every object of a binary property list and answers false when
// a string holds NUL, or when the layout cannot be walked at all.
bool binaryStringsAreNulFree(std::string_view bytes) {
  constexpr size_t kTrailer = 32;
  if (bytes.size() < 8 + kTrailer) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  const unsigned char* trailer = data + size - kTrailer;
  const size_t offsetSize = trailer[6];
  const uint64_t count = readBigEndian(trailer + 8, 8);
  const uint64_t table = readBigEndian(trailer + 24, 8);
  if (offsetSize == 0 || offsetSize > 8 || count > size || table > size - kTrailer ||
      count * offsetSize > size - kTrailer - table)
    return false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = readBigEndian(data + table + i * offsetSize, offsetSize);
    if (at >= size - kTrailer) return false;
    const unsigned kind = data[at] >> 4;
    if (kind != 0x5 && kind != 0x6) continue;  // ASCII and UTF-16 strings (keys are strings)
    uint64_t length = data[at] & 0x0F;
    uint64_t start = at + 1;
    if (length == 0x0F) {
      if (start >= size || (data[start] >> 4) != 0x1) return false;
      const size_t intSize = size_t{1} << (data[start] & 0x0F);
      if (intSize > 8 || start + 1 + intSize > size) return false;
      length = readBigEndian(data + start + 1, intSize);
      start += 1 + intSize;
    }
    const uint64_t unit = kind == 0x6 ? 2 : 1;
    if (length > size || start + length * unit > size) return false;
    for (uint64_t k = 0; k < length; ++k) {
      const unsigned char* c = data + start + k * unit;
      if (c[0] == 0 && (unit == 1 || c[1] == 0)) return false;
    }
  }
  return true;
}

// Text a property list can carry and give back unchanged: well-formed UTF-8 without NUL.
bool isPlainText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && text::decodeUtf8(text).has_value();
}

std::optional<PlistValue> fromNode(plist_t node, int depth) {
  if (node == nullptr || depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return PlistValue(b != 0);
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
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
      const uint32_t n = plist_array_get_size(node);
      array.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        auto item = fromNode(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        array.push_back(std::move(*item));
      }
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

}  // namespace

PlistValue PlistValue::stringArray(const std::vector<std::string>& strings) {
  Array array;
  array.reserve(strings.size());
  for (const auto& s : strings) array.emplace_back(s);
  return PlistValue(std::move(array));
}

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

std::optional<PlistValue> PlistValue::fromBytes(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  const auto length = static_cast<uint32_t>(bytes.size());
  if (plist_is_binary(bytes.data(), length)) {
    if (!binaryStringsAreNulFree(bytes)) return std::nullopt;
    plist_from_bin(bytes.data(), length, &root);
  } else {
    plist_from_xml(bytes.data(), length, &root);
  }
  Node node(root);
  return fromNode(node.get(), 0);
}

std::string PlistValue::toXml() const {
  Node node(toNode(*this));
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_xml(node.get(), &out, &length);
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
