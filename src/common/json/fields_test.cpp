/*
 * Exercises the member tables of fields.hpp through Encode and Decode, using two small records
 * that cover integers, text, a bool, an optional, lists and nested records. Each record has a
 * constexpr codec and a WriteJson/ReadJson pair through which nested values find their way back to
 * that codec. The tests compare JSON text rather than structs, so the decode checks depend on the
 * writer as well.
 */
#include "common/json/fields.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"

namespace corvane::json::fieldstest {

// Field kinds the product's records do not all use, declared the same way.
struct Inner {
  std::string tag;
};
// The tests fill this by position, so moving or inserting a field shifts their initialisers. The
// order in the JSON comes from kSample instead.
struct Sample {
  std::int32_t small = 0;
  std::uint16_t port = 0;
  std::vector<std::string> names;
  std::optional<std::int64_t> count;
  Inner inner;
  std::vector<Inner> inners;
  bool flag = false;
  std::string note;
};

constexpr auto kInner = Object<Inner>("Inner", Field("tag", &Inner::tag));
constexpr auto kSample = Object<Sample>(
    "Sample", Field("small", &Sample::small), Field("port", &Sample::port, kOmitEmpty),
    Field("names", &Sample::names, kOmitEmpty), Field("count", &Sample::count),
    Field("inner", &Sample::inner), Field("inners", &Sample::inners),
    Field("flag", &Sample::flag, kOmitEmpty), Field("note", &Sample::note, kOmitEmpty));

// These stay outside the unnamed namespace below: argument-dependent lookup from WriteAny and
// ReadAny searches the records' own namespace and would not see into a nested unnamed one.
Status WriteJson(Writer& w, const Inner& r) { return kInner.Write(w, r); }
Status ReadJson(const Value& v, Inner& r) { return kInner.Read(v, r); }
Status WriteJson(Writer& w, const Sample& r) { return kSample.Write(w, r); }
Status ReadJson(const Value& v, Sample& r) { return kSample.Read(v, r); }

namespace {

TEST(Fields, EncodeKindsAndEmptyHandling) {
  EXPECT_EQ(Encode(Sample{}).value_or("error"),
            R"({"small":0,"count":null,"inner":{"tag":""},"inners":[]})");
  // The optional holds 0 here, which still counts as a value, so "count":0 is written rather than
  // null.
  Sample full{-5, 8080, {"a", "b<"}, 0, {"x"}, {{"y"}, {"z"}}, true, "n"};
  EXPECT_EQ(Encode(full).value_or("error"),
            R"({"small":-5,"port":8080,"names":["a","b\u003c"],"count":0,"inner":{"tag":"x"},)"
            R"("inners":[{"tag":"y"},{"tag":"z"}],"flag":true,"note":"n"})");
}

// Integer bounds come from the field's type: 2147483648 is one past the int32 maximum, and -1 is
// below the uint16 minimum of 0. 7.0 fails because the literal text is judged, not its value.
// Inside a list the error says "element" in place of the member name.
TEST(Fields, DecodeKinds) {
  struct Case {
    std::string in;
    std::string want;  // the re-encoded record, or the error text
  } cases[] = {
      {R"({"small":-2147483648,"port":65535})",
       R"({"small":-2147483648,"port":65535,"count":null,"inner":{"tag":""},"inners":[]})"},
      // Integers must fit the field's own width.
      {R"({"small":2147483648})",
       R"(json: cannot decode number 2147483648 into integer member "small")"},
      {R"({"port":-1})", R"(json: cannot decode number -1 into integer member "port")"},
      {R"({"port":65536})", R"(json: cannot decode number 65536 into integer member "port")"},
      // Lists: null or an array; null elements stay empty; elements are typed.
      {R"({"names":["a",null,"c"],"inners":[{"tag":"t"},null]})",
       R"({"small":0,"names":["a","","c"],"count":null,"inner":{"tag":""},)"
       R"("inners":[{"tag":"t"},{"tag":""}]})"},
      {R"({"names":[1]})", "json: cannot decode number 1 into text element"},
      {R"({"names":"a"})", R"(json: cannot decode string into list member "names")"},
      {R"({"inners":[{"tag":true}]})", R"(json: cannot decode boolean into text member "tag")"},
      {R"({"inners":[[]]})", "json: cannot decode array into Inner"},
      // Nested records and optional integers.
      {R"({"inner":{"TAG":"q"},"count":7})",
       R"({"small":0,"count":7,"inner":{"tag":"q"},"inners":[]})"},
      {R"({"inner":"q"})", "json: cannot decode string into Inner"},
      {R"({"count":7.0})", R"(json: cannot decode number 7.0 into integer member "count")"},
      {R"({"flag":"true"})", R"(json: cannot decode string into boolean member "flag")"},
      {R"({"note":{}})", R"(json: cannot decode object into text member "note")"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps values from one input out of the next.
    Sample s;
    Status st = Decode(c.in, s);
    EXPECT_EQ(st ? Encode(s).value_or("error") : st.error().Text(), c.want) << c.in;
  }
}

TEST(Fields, NullAndFailureLeaveTheRecordAsItWas) {
  // Every field differs from its default, so a value lost or reset shows up in the encoded text.
  const Sample filled{1, 2, {"a"}, 3, {"b"}, {{"c"}}, true, "d"};
  const std::string filledText = Encode(filled).value_or("error");

  Sample s = filled;
  ASSERT_TRUE(Decode("null", s));
  EXPECT_EQ(Encode(s).value_or("error"), filledText);

  // A failure late in the object undoes the members decoded before it.
  ASSERT_FALSE(Decode(R"({"small":9,"note":"changed","flag":1})", s));
  // Read had put 9 and "changed" into its working copy, which is dropped when flag meets a number.
  EXPECT_EQ(Encode(s).value_or("error"), filledText);

  // null keeps plain fields and nested records; it empties optionals and lists.
  ASSERT_TRUE(
      Decode(R"({"small":null,"port":null,"names":null,"count":null,"inner":null,"inners":null,)"
             R"("flag":null,"note":null})",
             s));
  // names is missing because a cleared list is omitted under kOmitEmpty, while inners has no such
  // mark and appears as [].
  EXPECT_EQ(Encode(s).value_or("error"),
            R"({"small":1,"port":2,"count":null,"inner":{"tag":"b"},"inners":[],"flag":true,)"
            R"("note":"d"})");
}

}  // namespace
}  // namespace corvane::json::fieldstest
