/*
 * Reads machine-wide registry values in two layers. Key opens the path and fetches a value's type
 * and raw bytes; the two public functions then accept only the types they can convert and turn the
 * bytes into UTF-8 text or an integer. A failure at either layer comes out as nothing, without a
 * reason.
 */
#include <windows.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/handle_win.hpp"
#include "platform/session/registry.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {
namespace {

// An open registry key, closed on destruction.
class Key {
 public:
  // A failed open leaves key_ empty, which Read then answers with nothing.
  explicit Key(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(path).c_str(), 0, KEY_QUERY_VALUE, &key) ==
        ERROR_SUCCESS) {
      key_.reset(key);
    }
  }

  // The value's type and raw bytes, or nothing.
  std::optional<std::pair<DWORD, std::vector<BYTE>>> Read(const std::string& name) const {
    if (!key_) return std::nullopt;
    std::wstring wname = Widen(name);
    for (;;) {
      DWORD type = 0, size = 0;
      // With no buffer given, this call only reports the size to allocate.
      if (RegQueryValueExW(key_.get(), wname.c_str(), nullptr, &type, nullptr, &size) !=
          ERROR_SUCCESS) {
        return std::nullopt;
      }
      std::vector<BYTE> data(size);
      LSTATUS st = RegQueryValueExW(key_.get(), wname.c_str(), nullptr, &type, data.data(), &size);
      if (st == ERROR_MORE_DATA) continue;  // the value grew in between
      if (st != ERROR_SUCCESS) return std::nullopt;
      // The value may also have shrunk since it was measured, so keep only the bytes the second
      // call wrote.
      data.resize(size);
      return std::make_pair(type, std::move(data));
    }
  }

 private:
  RegKey key_;
};

}  // namespace

std::optional<std::string> MachineRegistryText(const std::string& keyPath,
                                               const std::string& valueName) {
  auto value = Key(keyPath).Read(valueName);
  if (!value || (value->first != REG_SZ && value->first != REG_EXPAND_SZ)) return std::nullopt;
  const auto& bytes = value->second;
  // Division drops an odd last byte: 5 bytes give 2 characters.
  std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
  // Stored texts usually end in a terminating zero, but need not.
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return Narrow(text);
}

std::optional<std::uint64_t> MachineRegistryInteger(const std::string& keyPath,
                                                    const std::string& valueName) {
  auto value = Key(keyPath).Read(valueName);
  if (!value) return std::nullopt;
  const auto& bytes = value->second;
  // The registry does not tie a value's size to its type, so both are checked before the copy.
  if (value->first == REG_DWORD && bytes.size() == sizeof(std::uint32_t)) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
  }
  if (value->first == REG_QWORD && bytes.size() == sizeof(std::uint64_t)) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
  }
  return std::nullopt;
}

}  // namespace corvane::platform
