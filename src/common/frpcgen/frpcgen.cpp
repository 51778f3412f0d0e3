/*
 * Builds the TOML text of an frpc configuration for one visitor. VisitorTOML joins the optional
 * log settings from LogBlock, the relay settings and the visitor's table, passing each variable
 * string through Quote so that no value can end its string early or break the line.
 */
#include "common/frpcgen/frpcgen.hpp"

namespace corvane::frpcgen {
namespace {

void HexEscape(std::string& out, std::uint32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(cp >> shift) & 0xf];
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, std::uint32_t& cp) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  std::uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid. On a 0 result cp may hold a partial
  // value and must not be used.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Rejects overlong forms, surrogates and values past Unicode's end. C0 AF decodes to 0x2f, below
  // the two-byte minimum 0x80, while C3 A9 gives 0xe9 and passes.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Characters that are not printable in the usual sense: C1 controls and the
// format and separator characters that would be invisible in a file.
bool NonPrinting(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0xa0 || cp == 0xad ||
         (cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) ||
         (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 || cp == 0xfeff ||
         (cp >= 0xfff9 && cp <= 0xfffb);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    size_t len = DecodeRune(text, i, cp);
    if (len == 0) {
      // Only one byte is skipped, so decoding resumes at the next. A lone E3 80 therefore yields
      // two replacements.
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (cp < 0x20 || cp == 0x7f || NonPrinting(cp)) {
          HexEscape(out, cp);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string LogBlock(std::string_view logPath) {
  // An empty path leaves out all log settings.
  if (logPath.empty()) return {};
  // Dotted keys instead of a [log] header, which would draw the server keys that follow into the
  // log table.
  return "log.to = " + Quote(logPath) + "\nlog.level = \"info\"\nlog.maxDays = 3\n\n";
}

std::string VisitorTOML(const Visitor& v) {
  std::string out = LogBlock(v.logPath);
  const std::string bindAddr = v.bindAddr.empty() ? "127.0.0.1" : v.bindAddr;
  out += "serverAddr = " + Quote(v.relayHost) + "\n";
  out += "serverPort = " + std::to_string(v.relayPort) + "\n";
  out += "auth.token = " + Quote(v.relayToken) + "\n";
  // The top-level keys must all be written before this header, since TOML assigns every later key
  // to the visitor.
  out += "loginFailExit = false\n\n[[visitors]]\n";
  out += "name = " + Quote(v.name) + "\n";
  out += "type = \"stcp\"\n";
  out += "serverName = " + Quote(v.serverName) + "\n";
  out += "secretKey = " + Quote(v.secretKey) + "\n";
  out += "bindAddr = " + Quote(bindAddr) + "\n";
  out += "bindPort = " + std::to_string(v.bindPort) + "\n";
  return out;
}

}  // namespace corvane::frpcgen
