#pragma once
// Declaring a record's JSON object once, as a table of members:
//
//   constexpr auto kMachine = json::Object<Machine>("Machine",
//       json::Field("id", &Machine::id),
//       json::Field("rdpAvailable", &Machine::rdpAvailable, json::kOmitEmpty),
//       json::Field("lastSeenAt", &Machine::lastSeenAt));  // nothing -> null
//   Status WriteJson(json::Writer& w, const Machine& m) { return kMachine.Write(w, m); }
//   Status ReadJson(const json::Value& v, Machine& m) { return kMachine.Read(v, m); }
//
// Field names are ASCII. Field types: bool, signed integers (and unsigned ones
// narrower than 64 bits), std::string, Time, std::optional<T>, std::vector<T>,
// and any record that offers ADL WriteJson/ReadJson. The wire rules are those
// of json.hpp.
//
// Read is all or nothing: on failure the record is left as it was.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "common/json/json.hpp"
#include "common/json/time.hpp"

namespace corvane::json {

enum class Empty {
  kWrite,  // always written; an optional holding nothing is written as null
  kOmit,   // left out when false, 0, empty text, empty list or nothing
};
inline constexpr Empty kOmitEmpty = Empty::kOmit;

template <class R, class T>
struct Member {
  std::string_view name;
  T R::*ptr;
  Empty empty;
};

template <class R, class T>
constexpr Member<R, T> Field(std::string_view name, T R::*ptr, Empty empty = Empty::kWrite) {
  return Member<R, T>{name, ptr, empty};
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> &&
                  (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t));

// How a field type is named in decoding errors.
template <class T>
constexpr std::string_view KindName() {
  if constexpr (std::same_as<T, bool>) {
    return "boolean";
  } else if constexpr (Integer<T>) {
    return "integer";
  } else if constexpr (std::same_as<T, std::string>) {
    return "text";
  } else if constexpr (std::same_as<T, Time>) {
    return "time";
  } else if constexpr (IsOptional<T>::value) {
    return KindName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "list";
  } else {
    return "object";
  }
}

// "number 1.5", "string", "array", ... as a decoding error shows a value.
std::string DescribeValue(const Value& v);

// "json: cannot decode <value> into <kind> <where>".
std::unexpected<Error> Mismatch(const Value& v, std::string_view kind, std::string_view where);

// Parses an integer literal (no fraction or exponent) into [lo, hi].
bool ParseInteger(std::string_view literal, std::int64_t lo, std::int64_t hi, std::int64_t& out);

// Whether a member name matches an (ASCII) field name regardless of letter
// case, by Unicode simple case folding.
bool EqualFoldName(std::string_view name, std::string_view key);

}  // namespace detail

// Writes one field value.
template <class T>
Status WriteAny(Writer& w, const T& v) {
  if constexpr (std::same_as<T, bool>) {
    w.Bool(v);
  } else if constexpr (detail::Integer<T>) {
    w.Int(static_cast<std::int64_t>(v));
  } else if constexpr (std::same_as<T, std::string>) {
    w.String(v);
  } else if constexpr (std::same_as<T, Time>) {
    return w.TimeValue(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) {
      w.Null();
      return {};
    }
    return WriteAny(w, *v);
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& item : v) {
      if (Status st = WriteAny(w, item); !st) return st;
    }
    w.EndArray();
  } else {
    return WriteJson(w, v);  // a record, found by argument-dependent lookup
  }
  return {};
}

// Reads one field value by the wire rules. `where` names the destination in
// error texts (e.g. member "configVersion"); it may be empty.
template <class T>
Status ReadAny(const Value& v, T& out, std::string_view where = {}) {
  using K = Value::Kind;
  if constexpr (detail::IsOptional<T>::value) {
    if (v.kind == K::Null) {
      out.reset();
      return {};
    }
    typename T::value_type inner = out ? *out : typename T::value_type{};
    if (Status st = ReadAny(v, inner, where); !st) return st;
    out = std::move(inner);
    return {};
  } else if constexpr (detail::IsVector<T>::value) {
    if (v.kind == K::Null) {
      out.clear();
      return {};
    }
    if (v.kind != K::Array) return detail::Mismatch(v, "list", where);
    T items(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (Status st = ReadAny(v.items[i], items[i], "element"); !st) return st;
    }
    out = std::move(items);
    return {};
  } else if constexpr (std::same_as<T, bool> || detail::Integer<T> ||
                       std::same_as<T, std::string> || std::same_as<T, Time>) {
    constexpr std::string_view kind = detail::KindName<T>();
    if (v.kind == K::Null) return {};  // a plain field keeps its value
    if constexpr (std::same_as<T, bool>) {
      if (v.kind != K::Bool) return detail::Mismatch(v, kind, where);
      out = v.boolean;
    } else if constexpr (detail::Integer<T>) {
      std::int64_t n = 0;
      if (v.kind != K::Number || !detail::ParseInteger(v.text, std::numeric_limits<T>::min(),
                                                       std::numeric_limits<T>::max(), n)) {
        return detail::Mismatch(v, kind, where);
      }
      out = static_cast<T>(n);
    } else if constexpr (std::same_as<T, std::string>) {
      if (v.kind != K::String) return detail::Mismatch(v, kind, where);
      out = v.text;
    } else {
      if (v.kind != K::String) return detail::Mismatch(v, kind, where);
      Result<Time> t = ParseRFC3339(v.text);
      if (!t) {
        std::string prefix = "json: cannot decode string into time";
        if (!where.empty()) (prefix += ' ').append(where);
        return Fail(Error::Wrap(prefix, t.error()));
      }
      out = *t;
    }
    return {};
  } else {
    return ReadJson(v, out);  // a record, found by argument-dependent lookup
  }
}

// True when a kOmitEmpty member is left out.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (detail::Integer<T>) {
    return v == 0;
  } else if constexpr (std::same_as<T, std::string> || detail::IsVector<T>::value) {
    return v.empty();
  } else if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;  // times and records are never empty
  }
}

template <class R, class... Ms>
class ObjectCodec {
 public:
  constexpr ObjectCodec(std::string_view name, Ms... members) : name_(name), members_(members...) {}

  // Members in declared order, compact or indented as the writer is.
  Status Write(Writer& w, const R& r) const {
    w.BeginObject();
    Status st;
    auto write = [&](const auto& m) {
      if (st) st = WriteMember(w, r, m);
    };
    std::apply([&](const auto&... m) { (write(m), ...); }, members_);
    if (!st) return st;
    w.EndObject();
    return {};
  }

  // null leaves the record as it was; anything but an object fails.
  Status Read(const Value& v, R& r) const {
    if (v.kind == Value::Kind::Null) return {};
    if (v.kind != Value::Kind::Object) return detail::Mismatch(v, name_, {});
    R next = r;
    for (const auto& [key, value] : v.members) {
      std::size_t index = Match(key);
      if (index == kNone) continue;
      if (Status st = ReadAt(index, value, next); !st) return st;
    }
    r = std::move(next);
    return {};
  }

 private:
  static constexpr std::size_t kCount = sizeof...(Ms);
  static constexpr std::size_t kNone = kCount;

  template <class T>
  static Status WriteMember(Writer& w, const R& r, const Member<R, T>& m) {
    const T& value = r.*m.ptr;
    if (m.empty == Empty::kOmit && IsEmptyValue(value)) return {};
    w.Key(m.name);
    return WriteAny(w, value);
  }

  // The field a member name fills: exact name first, else regardless of case.
  std::size_t Match(std::string_view key) const {
    std::size_t exact = kNone, folded = kNone, i = 0;
    auto compare = [&](const auto& m) {
      if (exact == kNone && m.name == key) exact = i;
      if (folded == kNone && detail::EqualFoldName(m.name, key)) folded = i;
      ++i;
    };
    std::apply([&](const auto&... m) { (compare(m), ...); }, members_);
    return exact != kNone ? exact : folded;
  }

  Status ReadAt(std::size_t index, const Value& value, R& r) const {
    Status st;
    std::size_t i = 0;
    auto read = [&](const auto& m) {
      if (i++ == index) st = ReadMember(value, r, m);
    };
    std::apply([&](const auto&... m) { (read(m), ...); }, members_);
    return st;
  }

  template <class T>
  static Status ReadMember(const Value& value, R& r, const Member<R, T>& m) {
    std::string where = "member \"";
    where.append(m.name);
    where += '"';
    return ReadAny(value, r.*m.ptr, where);
  }

  std::string_view name_;
  std::tuple<Ms...> members_;
};

// A record's object codec; `name` names the record in decoding errors.
template <class R, class... Ts>
constexpr ObjectCodec<R, Member<R, Ts>...> Object(std::string_view name, Member<R, Ts>... members) {
  return ObjectCodec<R, Member<R, Ts>...>(name, members...);
}

}  // namespace corvane::json
