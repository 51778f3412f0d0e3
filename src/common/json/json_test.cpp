/*
 * Runs the JSON writer, the string quoter and the two parsers against tables of literal input and
 * expected text. Parser results mostly pass through ParseResult, which turns a value back into
 * compact text with Dump, or an error into its message, so one table covers both outcomes. A
 * change in the writer can therefore show up in the parser tests too. The tests share no state.
 */
#include "common/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvane::json {
namespace {

using namespace std::string_literals;

// The compact text of a parsed value (numbers as their literal).
std::string Dump(const Value& v) {
  Writer w;
  WriteValue(w, v);
  return w.Take();
}

// No compact JSON text starts with the letter e, so the prefix keeps a failure from being mistaken
// for a parsed value.
std::string ParseResult(Result<Value> r) { return r ? Dump(*r) : "error: " + r.error().Text(); }

TEST(Json, QuoteEscapesLikeTheWireFormat) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\x7f", "\"\x7f\""},                                            // DEL raw
      {"\u2027\u2028\u2029\u202a", "\"\u2027\\u2028\\u2029\u202a\""},  // only the two separators
      {"名字é😀\uFFFD", "\"名字é😀\uFFFD\""},                            // valid text raw
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Json, WriterCompactAndIndentedLayout) {
  // One call sequence feeds both writers, so the two expected texts may differ in white space
  // alone.
  auto build = [](Writer& w) {
    w.BeginObject();
    w.Key("port");
    w.Int(-1);
    w.Key("token");
    w.String("x");
    w.Key("list");
    w.BeginArray();
    w.Bool(true);
    w.Null();
    w.BeginObject();
    w.EndObject();
    w.BeginArray();
    w.EndArray();
    w.BeginObject();
    w.Key("a&b");
    w.Number("1.50");
    w.EndObject();
    w.EndArray();
    w.Key("max");
    // The magnitude of INT64_MIN does not fit in int64_t, so this catches a writer that negates
    // before it converts.
    w.Int(INT64_MIN);
    w.EndObject();
  };
  Writer compact;
  build(compact);
  EXPECT_EQ(compact.Text(), R"({"port":-1,"token":"x","list":[true,null,{},[],{"a\u0026b":1.50}],)"
                            R"("max":-9223372036854775808})");
  Writer indented(2);
  build(indented);
  // Empty containers stay closed up as {} and [] even when indenting, and nothing follows the last
  // brace.
  EXPECT_EQ(indented.Text(),
            "{\n"
            "  \"port\": -1,\n"
            "  \"token\": \"x\",\n"
            "  \"list\": [\n"
            "    true,\n"
            "    null,\n"
            "    {},\n"
            "    [],\n"
            "    {\n"
            "      \"a\\u0026b\": 1.50\n"
            "    }\n"
            "  ],\n"
            "  \"max\": -9223372036854775808\n"
            "}");

  Writer empty(2);
  empty.BeginObject();
  empty.EndObject();
  EXPECT_EQ(empty.Take(), "{}");
  Writer scalar(2);
  scalar.String("<");
  EXPECT_EQ(scalar.Take(), R"("\u003c")");
}

TEST(Json, WriterTimeValue) {
  Writer w;
  w.BeginArray();
  ASSERT_TRUE(w.TimeValue(Time{}));
  // This is 09:05:03 UTC shown eight hours ahead, hence 17:05:03 with +08:00, and its 120,000,000
  // nanoseconds shrink to .12.
  ASSERT_TRUE(w.TimeValue(Time{1797325503, 120000000, 8 * 3600}));
  w.EndArray();
  EXPECT_EQ(w.Text(), R"(["0001-01-01T00:00:00Z","2026-12-15T17:05:03.12+08:00"])");

  Writer bad;
  // The instant is the first second past year 9999, so formatting is refused, and the expected
  // text carries a prefix before the formatter's own message.
  Status st = bad.TimeValue(Time{253402300800, 0, 0});  // 10000-01-01
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: cannot encode time: year outside of range [0,9999]");
}

// Offsets count input bytes from zero: in [1,] the closing bracket is at 3. Input that could still
// be completed, such as tru, reports an early end, while trux names the character that broke it.
// Outside a string, a byte of 0x80 or more is shown as the code point of the same number, so 0xE9
// reads as é. In 01 the zero is already a whole number, which makes the 1 trailing text, and such
// errors carry no offset.
TEST(Json, ParseWholeDocument) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":"x","d":{}})",
       R"({"a":1,"b":[true,false,null],"c":"x","d":{}})"},
      {" \t\r\n{ \"a\" : [ 1 , 2 ] } \n\t", R"({"a":[1,2]})"},
      // Numbers keep their literal text, however large or precise.
      {"[1.5,1e3,-0,1.0,12345678901234567890123,1e400,1E+2,-0.5e-7]",
       "[1.5,1e3,-0,1.0,12345678901234567890123,1e400,1E+2,-0.5e-7]"},
      // Member order and duplicates as written.
      {R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"b":3})"},
      {R"("\u0041\n\/\u00e9\ud83d\ude00")", "\"A\\n/é😀\""},
      {"null", "null"},
      {" 42 ", "42"},
      // Errors: the input ends too early.
      {"", "error: unexpected end of JSON input"},
      {" \n ", "error: unexpected end of JSON input"},
      {"{", "error: unexpected end of JSON input"},
      {R"({"a":)", "error: unexpected end of JSON input"},
      {R"("abc)", "error: unexpected end of JSON input"},
      {"[1,", "error: unexpected end of JSON input"},
      {"1.", "error: unexpected end of JSON input"},
      {"-", "error: unexpected end of JSON input"},
      {"tru", "error: unexpected end of JSON input"},
      // Errors: a character that cannot come there.
      {"[1,]", "error: invalid character ']' at offset 3"},
      {R"({"a" 1})", "error: invalid character '1' at offset 5"},
      {"[1.]", "error: invalid character ']' at offset 3"},
      {"[1 2]", "error: invalid character '2' at offset 3"},
      {"trux", "error: invalid character 'x' at offset 3"},
      {"'a'", "error: invalid character '\\'' at offset 0"},
      {"NaN", "error: invalid character 'N' at offset 0"},
      {"/*c*/1", "error: invalid character '/' at offset 0"},
      {"\"a\x01\"", "error: invalid character '\\x01' at offset 2"},
      {"\"a\n\"", "error: invalid character '\\n' at offset 2"},
      {"[\x7f]", "error: invalid character '\\x7f' at offset 1"},
      {"[\x85]", "error: invalid character '\\u0085' at offset 1"},
      {"[\xe9]", "error: invalid character 'é' at offset 1"},
      {"\"\xff\" x", "error: invalid character 'x' after top-level value"},
      {"\"\\x\"", "error: invalid character 'x' at offset 2"},
      {"[\"\xff\xff\", x]", "error: invalid character 'x' at offset 7"},
      {"\xEF\xBB\xBF{}", "error: invalid character 'ï' looking for beginning of value"},
      // Only white space may follow the value.
      {"{} x", "error: invalid character 'x' after top-level value"},
      {"[1] [2]", "error: invalid character '[' after top-level value"},
      {"01", "error: invalid character '1' after top-level value"},
      {"123abc", "error: invalid character 'a' after top-level value"},
      {"{}\0"s, "error: invalid character '\\x00' after top-level value"},
      {"[1,\0]"s, "error: invalid character '\\x00' at offset 3"},
      {"\0"s, "error: invalid character '\\x00' at offset 0"},
      {"1.5e3 true", "error: invalid character 't' after top-level value"},
      {"null nul", "error: invalid character 'n' after top-level value"},
      {"{} \"a b", "error: invalid character '\"' after top-level value"},
      {"{\"a\":\"}\\\"\"}\n\t[", "error: invalid character '[' after top-level value"},
      {"\"x\\\"\" \"y\"", "error: invalid character '\"' after top-level value"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseResult(Parse(c.in)), c.want) << c.in;
}

// Text after the first value causes no error, so 01 gives 0 here although Parse refuses it.
// Running out of input has two messages: EOF when no value has begun, and unexpected EOF when one
// has been cut off.
TEST(Json, ParseFirstReadsOnlyTheFirstValue) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"{\"a\":1} trailing \xff garbage {", R"({"a":1})"},
      {"[1]]", "[1]"},
      {R"("x"y)", R"("x")"},
      {"123abc", "123"},
      {"2+3", "2"},
      {"01", "0"},
      {"truex", "true"},
      {"null}", "null"},
      {"  {\"a\":[1e5]}\n{\"b\":2}", R"({"a":[1e5]})"},
      {"", "error: EOF"},
      {" \r\n", "error: EOF"},
      {R"({"a":1)", "error: unexpected EOF"},
      {R"({"a":"1)", "error: unexpected EOF"},
      {"[1 x]", "error: invalid character 'x' at offset 3"},
      {"x{}", "error: invalid character 'x' at offset 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseResult(ParseFirst(c.in)), c.want) << c.in;
}

TEST(Json, InvalidTextInStringsBecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"a\xff\"", "a" + fffd},
      {"\"\xe2\x82\"", fffd + fffd},
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},
      {"\"\xc0\x80x\"", fffd + fffd + "x"},
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},  // valid four-byte text untouched
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("a\u0000b")", "a"s + '\0' + "b"},
  };
  for (const auto& c : cases) {
    Result<Value> v = Parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Text();
    ASSERT_EQ(v->kind, Value::Kind::String) << c.in;
    EXPECT_EQ(v->text, c.want) << c.in;
  }

  // Member names too, and the writer escapes the replacement back out as
  // valid text.
  Result<Value> obj = Parse("{\"n\xffm\":\"v\xfe\"}");
  ASSERT_TRUE(obj);
  ASSERT_EQ(obj->members.size(), 1u);
  EXPECT_EQ(obj->members[0].first, "n" + fffd + "m");
  // The expected text holds the replacement character itself, since once parsed it is valid text
  // and needs no escape.
  EXPECT_EQ(Dump(*obj), "{\"n\uFFFDm\":\"v\uFFFD\"}");

  // Positions after a repaired byte still name the input's offset.
  EXPECT_EQ(ParseResult(Parse("[\"\xff\" 1]")), "error: invalid character '1' at offset 5");
}

TEST(Json, NestingDepthIsGuarded) {
  // Wraps the number 1 in depth repetitions, so depth 2 with square brackets gives [[1]].
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The limit itself is allowed, and the scalar inside does not count as a level.
  EXPECT_TRUE(Parse(nested(kMaxDepth, "[", "]")));
  EXPECT_TRUE(Parse(nested(kMaxDepth, "{\"a\":", "}")));

  // Each repetition of the mixed case opens an array and an object, so 50,000 of them make 100,000
  // levels. The run of unclosed brackets must fail for its depth before its missing end is
  // noticed.
  struct Case {
    std::string in;
  } refused[] = {
      {nested(kMaxDepth + 1, "[", "]")}, {nested(kMaxDepth + 1, "{\"a\":", "}")},
      {std::string(100000, '[')},        {nested(100000, "[", "]")},
      {nested(50000, "[{\"x\":", "}]")},
  };
  for (const auto& c : refused) {
    for (auto parse : {Parse, ParseFirst}) {
      Result<Value> v = parse(c.in);
      ASSERT_FALSE(v) << c.in.size();
      EXPECT_EQ(v.error().Text(), "exceeded max depth");
    }
  }
}

}  // namespace
}  // namespace corvane::json
