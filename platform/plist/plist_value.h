#pragma once
// PlistValue: one property-list value (dictionary with string keys, array, string, signed 64-bit
// integer, real, Boolean, data, date), held by value, with conversion to and from libplist's XML
// and binary forms. Used for the dynamic store, the IPC messages and the embedded lists.
//
// Integers: libplist 2.2 stores integers as unsigned 64-bit; a negative value is written as its
// two's complement and reads back unchanged as the same signed value. Input is read value for
// value or not at all: an integer outside 64 bits, a date other than whole seconds within 32
// bits, text with NUL or ill-formed, a repeated key, nesting or expansion past PlistLimits is
// refused before libplist expands it.
// Thread safety: a value is a plain value type; distinct values may be used on distinct threads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/plist/plist_limits.h"

namespace platform {

class PlistValue {
 public:
  using Dictionary = std::map<std::string, PlistValue>;
  using Array = std::vector<PlistValue>;
  struct Data {
    std::string bytes;
    bool operator==(const Data&) const = default;
  };
  struct Date {
    int32_t seconds = 0;  // since 2001-01-01, as the format counts
    int32_t microseconds = 0;
    bool operator==(const Date&) const = default;
  };
  struct Uid {
    uint64_t value = 0;
    bool operator==(const Uid&) const = default;
  };
  enum class Type { Boolean, Integer, Real, String, Data, Date, Uid, Array, Dictionary };

  PlistValue() : value_(Dictionary{}) {}
  PlistValue(bool b) : value_(b) {}
  PlistValue(int v) : value_(int64_t{v}) {}
  PlistValue(int64_t v) : value_(v) {}
  PlistValue(double v) : value_(v) {}
  PlistValue(const char* s) : value_(std::string(s)) {}
  PlistValue(std::string s) : value_(std::move(s)) {}
  PlistValue(Data d) : value_(std::move(d)) {}
  PlistValue(Date d) : value_(d) {}
  PlistValue(Uid u) : value_(u) {}
  PlistValue(Array a) : value_(std::move(a)) {}
  PlistValue(Dictionary d) : value_(std::move(d)) {}

  // An array of strings, as the DNS dictionaries and IPC lists hold them.
  static PlistValue stringArray(const std::vector<std::string>& strings);

  Type type() const { return static_cast<Type>(value_.index()); }

  // Typed access: a pointer to the value when it is of that kind, else null.
  const bool* asBoolean() const { return std::get_if<bool>(&value_); }
  const int64_t* asInteger() const { return std::get_if<int64_t>(&value_); }
  const double* asReal() const { return std::get_if<double>(&value_); }
  const std::string* asString() const { return std::get_if<std::string>(&value_); }
  const Data* asData() const { return std::get_if<Data>(&value_); }
  const Array* asArray() const { return std::get_if<Array>(&value_); }
  const Date& asDate() const { return std::get<Date>(value_); }  // only when type() is Date
  const Uid& asUid() const { return std::get<Uid>(value_); }     // only when type() is Uid
  const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&value_); }
  Array* asArray() { return std::get_if<Array>(&value_); }
  Dictionary* asDictionary() { return std::get_if<Dictionary>(&value_); }

  // The strings of an array whose every element is a string; absent otherwise.
  std::optional<std::vector<std::string>> asStringArray() const;

  // Parses XML or binary property-list bytes (the form is detected). Absent when the bytes are
  // not a property list or hold something refused above.
  static std::optional<PlistValue> fromBytes(std::string_view bytes);
  // The same, telling a list that cannot be carried exactly (Unrepresentable) from bytes that are
  // no property list at all (Malformed); value is present only with Fits.
  struct Decoded;
  static Decoded decode(std::string_view bytes);
  std::string toXml() const;
  std::string toBinary() const;

  bool operator==(const PlistValue&) const = default;

 private:
  std::variant<bool, int64_t, double, std::string, Data, Date, Uid, Array, Dictionary> value_;
};

struct PlistValue::Decoded {
  PlistVerdict verdict = PlistVerdict::Malformed;
  std::optional<PlistValue> value;
};

}  // namespace platform
