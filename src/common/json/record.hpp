#pragma once
// Whole-record encoding and decoding. A record type R takes part by offering,
// in its own namespace (found by argument-dependent lookup):
//   Status WriteJson(json::Writer&, const R&);
//   Status ReadJson(const json::Value&, R&);
// The records of common/types declare theirs in types/codec.hpp.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "common/json/json.hpp"

namespace corvane::json {

template <class R>
Result<std::string> Encode(const R& record) {
  Writer w;
  if (Status st = WriteJson(w, record); !st) return std::unexpected(st.error());
  return w.Take();
}

// Two blanks per level, one member per line, no trailing line feed.
template <class R>
Result<std::string> EncodeIndented(const R& record) {
  Writer w(2);
  if (Status st = WriteJson(w, record); !st) return std::unexpected(st.error());
  return w.Take();
}

template <class R>
Status DecodeValue(const Value& v, R& out) {
  return ReadJson(v, out);
}

// The whole text must be one JSON value (white space around it allowed).
template <class R>
Status Decode(std::string_view text, R& out) {
  Result<Value> v = Parse(text);
  if (!v) return std::unexpected(v.error());
  return ReadJson(*v, out);
}

// Only the first JSON value of the text is read.
template <class R>
Status DecodeFirst(std::string_view text, R& out) {
  Result<Value> v = ParseFirst(text);
  if (!v) return std::unexpected(v.error());
  return ReadJson(*v, out);
}

}  // namespace corvane::json
