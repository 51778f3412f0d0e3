/*
 * Works on path text alone, without asking the file system. Where a Windows volume matters,
 * VolumeLen measures it first, so that a drive or a UNC host and share is kept apart from the
 * elements after it. Join and Dir finish through Clean, while Base and ToSlash only cut or rewrite
 * the text.
 */
#include "base/pathutil.hpp"

#include <vector>

namespace corvane::pathutil {
namespace {

bool IsSep(char c, Style s) { return c == '/' || (s == Style::Windows && c == '\\'); }
char Sep(Style s) { return s == Style::Windows ? '\\' : '/'; }

// Length of a Windows volume prefix: "C:" or "\\host\share".
size_t VolumeLen(std::string_view p, Style s) {
  if (s != Style::Windows) return 0;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  // Exactly two leading separators mark a UNC path. For \\host\share\x the result is 12, which
  // stops before the separator ahead of x.
  if (p.size() >= 3 && IsSep(p[0], s) && IsSep(p[1], s) && !IsSep(p[2], s)) {
    size_t i = 2;
    while (i < p.size() && !IsSep(p[i], s)) ++i;  // host
    if (i < p.size()) {
      ++i;
      while (i < p.size() && !IsSep(p[i], s)) ++i;  // share
    }
    return i;
  }
  return 0;
}

}  // namespace

std::string Clean(std::string_view path, Style s) {
  size_t vol = VolumeLen(path, s);
  std::string volume(path.substr(0, vol));
  if (s == Style::Windows) {
    for (char& c : volume) {
      if (c == '/') c = '\\';
    }
  }
  std::string_view rest = path.substr(vol);
  bool rooted = !rest.empty() && IsSep(rest[0], s);

  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i], s)) ++i;
    size_t start = i;
    while (i < rest.size() && !IsSep(rest[i], s)) ++i;
    std::string_view el = rest.substr(start, i - start);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels the element before it. With none to cancel, it is kept in a relative path
      // and dropped at a root: "a/../../b" becomes "../b", but "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }

  std::string out = volume;
  if (rooted) out += Sep(s);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += Sep(s);
    out += parts[k];
  }
  if (out.empty()) return ".";
  if (out == volume && !rooted && vol > 0 && parts.empty()) return volume + ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b, Style s) {
  if (a.empty()) return b.empty() ? std::string() : Clean(b, s);
  if (b.empty()) return Clean(a, s);
  std::string joined(a);
  joined += Sep(s);
  joined += b;
  return Clean(joined, s);
}

std::string Dir(std::string_view path, Style s) {
  size_t vol = VolumeLen(path, s);
  // The cut falls after the last separator, so the directory of "/agent" is "/" and not an empty
  // text; Clean removes the separator where it is not the root.
  size_t i = path.size();
  while (i > vol && !IsSep(path[i - 1], s)) --i;
  std::string dir = Clean(path.substr(0, i), s);
  return dir;
}

// Trailing separators go first, so "/a/b/" gives "b"; a path made only of separators gives an
// empty string.
std::string Base(std::string_view path, Style s) {
  while (!path.empty() && IsSep(path.back(), s)) path.remove_suffix(1);
  size_t vol = VolumeLen(path, s);
  size_t i = path.size();
  while (i > vol && !IsSep(path[i - 1], s)) --i;
  return std::string(path.substr(i));
}

bool IsAbs(std::string_view path, Style s) {
  if (s == Style::Posix) return !path.empty() && path[0] == '/';
  size_t vol = VolumeLen(path, s);
  if (vol > 2) return true;  // UNC
  // "C:x" is relative to the current directory of drive C, so a separator must follow the colon.
  return vol == 2 && path.size() > 2 && IsSep(path[2], s);
}

std::string ToSlash(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace corvane::pathutil
