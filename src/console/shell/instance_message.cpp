/*
 * Names the channel of a running console and turns a launch message into sealed text and back.
 * SealLaunch writes JSON and seals it; UnsealLaunch opens the seal first and only then lets Decode
 * parse the result. Both check the key beforehand and use the same kSealContext, without which
 * nothing would open.
 */
#include "console/shell/instance_message.hpp"

#include "common/json/json.hpp"
#include "platform/secrets/keyseal.hpp"

namespace corvane::console {
namespace {

// Authenticated with every message, so a message sealed under the same key for
// another purpose does not open here.
constexpr std::string_view kSealContext = "com.quillfen.corvane.console second launch";

// Returns null when the name is absent. The pointer leads into the object, which must stay alive
// while it is used.
const json::Value* Member(const json::Value& object, std::string_view name) {
  const json::Value* found = nullptr;
  for (const auto& [key, value] : object.members) {
    if (key == name) found = &value;  // a later duplicate wins
  }
  return found;
}

Result<LaunchMessage> Decode(std::string_view text) {
  Result<json::Value> doc = json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (doc->kind != json::Value::Kind::Object) return Fail("launch message: not an object");
  const json::Value* args = Member(*doc, "args");
  const json::Value* cwd = Member(*doc, "cwd");
  // The null tests come first, as the kind can only be read from a member that exists. Other
  // members are ignored, and an empty array is accepted.
  if (args == nullptr || args->kind != json::Value::Kind::Array || cwd == nullptr ||
      cwd->kind != json::Value::Kind::String) {
    return Fail("launch message: needs \"args\" (array) and \"cwd\" (string)");
  }
  LaunchMessage m;
  m.workingDir = cwd->text;
  for (const json::Value& a : args->items) {
    if (a.kind != json::Value::Kind::String) return Fail("launch message: an argument is no text");
    m.args.push_back(a.text);
  }
  return m;
}

}  // namespace

std::string ShortHash(std::string_view text) {
  std::uint32_t h = 2166136261u;
  // The unsigned type matters: a signed char of 0xff would extend to 0xffffffff and flip all 32
  // bits instead of the low eight.
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  static const char* digits = "0123456789abcdef";
  std::string out(8, '0');
  // Fills from the right, lowest four bits last in the text, so small values keep their leading
  // zeros and the length stays 8.
  for (int i = 7; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = digits[h & 0xf];
  return out;
}

std::string ConsoleInstanceName(std::string_view uniqueId, std::uint32_t userId,
                                std::string_view configDir) {
  std::string name(uniqueId);
  name += '.';
  name += std::to_string(userId);
  name += '.';
  // Hashing keeps the name's length independent of the directory's length.
  name += ShortHash(configDir);
  return name;
}

Status CheckInstanceKey(std::string_view key) {
  if (key.size() != 32) return Fail("the single-instance key must be 32 characters");
  for (char c : key) {
    // Bytes from 0x80 up fail either way: a signed char makes them negative, below 0x20, and an
    // unsigned one puts them above 0x7e.
    if (c < 0x20 || c > 0x7e) return Fail("the single-instance key must be printable ASCII");
  }
  return {};
}

Result<std::string> SealLaunch(std::string_view key, const LaunchMessage& message) {
  if (Status st = CheckInstanceKey(key); !st) return std::unexpected(st.error());
  json::Writer w;
  w.BeginObject();
  w.Key("args");
  w.BeginArray();
  for (const std::string& a : message.args) w.String(a);
  w.EndArray();
  w.Key("cwd");
  w.String(message.workingDir);
  w.EndObject();
  return platform::SealWithKey(key, w.Text(), kSealContext);
}

Result<LaunchMessage> UnsealLaunch(std::string_view key, std::string_view sealed) {
  if (Status st = CheckInstanceKey(key); !st) return std::unexpected(st.error());
  Result<std::string> plain = platform::UnsealWithKey(key, sealed, kSealContext);
  if (!plain) return std::unexpected(plain.error());
  return Decode(*plain);
}

}  // namespace corvane::console
