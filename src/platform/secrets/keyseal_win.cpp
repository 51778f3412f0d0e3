/*
 * Seals and opens messages with AES-GCM through CNG. Each call builds its own GcmKey, which opens
 * the provider, switches it to GCM and only then makes the key, and releases both on return.
 * ModeInfo hands CNG pointers to the nonce, the context and the tag, so the buffers behind them
 * must stay put until the cipher call is over. The tag is written there when sealing and compared
 * when opening.
 */
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <utility>

#include "base/hex.hpp"
#include "base/unique_handle.hpp"
#include "platform/secrets/keyseal.hpp"
#include "platform/secrets/random.hpp"

namespace corvane::platform {
namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// The cast to unsigned keeps the bit pattern of a failure code, which is negative as an NTSTATUS.
std::string Hex(NTSTATUS st) { return HexNumber8(static_cast<std::uint32_t>(st)); }

struct AlgorithmTraits {
  static BCRYPT_ALG_HANDLE Invalid() noexcept { return nullptr; }
  static void Close(BCRYPT_ALG_HANDLE h) noexcept { BCryptCloseAlgorithmProvider(h, 0); }
};
struct KeyTraits {
  static BCRYPT_KEY_HANDLE Invalid() noexcept { return nullptr; }
  static void Close(BCRYPT_KEY_HANDLE h) noexcept { BCryptDestroyKey(h); }
};

// An AES-256-GCM key. Destruction destroys the key, then closes the provider.
class GcmKey {
 public:
  Status Open(std::string_view key) {
    if (key.size() != kKeySealKeyBytes) return Fail("keyseal: the key must be 32 bytes");
    NTSTATUS st = BCryptOpenAlgorithmProvider(alg_.put(), BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (st < 0) return Fail("keyseal: AES provider: NTSTATUS 0x" + Hex(st));
    // The mode must be set before the key is generated, as the key takes over the provider's
    // chaining mode. The property is a wide string and its size is counted in bytes, so sizeof
    // fits, terminator included.
    st = BCryptSetProperty(alg_.get(), BCRYPT_CHAINING_MODE,
                           reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                           sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
    if (st < 0) return Fail("keyseal: GCM mode: NTSTATUS 0x" + Hex(st));
    st = BCryptGenerateSymmetricKey(alg_.get(), key_.put(), nullptr, 0,
                                    reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                                    static_cast<ULONG>(key.size()), 0);
    if (st < 0) return Fail("keyseal: key: NTSTATUS 0x" + Hex(st));
    return {};
  }

  BCRYPT_KEY_HANDLE get() const { return key_.get(); }

 private:
  UniqueHandle<AlgorithmTraits> alg_;  // declared first: outlives the key
  UniqueHandle<KeyTraits> key_;
};

// CNG declares its input buffers as non-const; the cast only satisfies the signature for data that
// is read.
PUCHAR Mut(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO ModeInfo(std::string_view nonce, std::string_view context,
                                               char* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  // The macro clears the structure and fills in its size and version, so the fields not set below
  // stay zero.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = Mut(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = context.empty() ? nullptr : Mut(context);
  info.cbAuthData = static_cast<ULONG>(context.size());
  info.pbTag = reinterpret_cast<PUCHAR>(tag);
  info.cbTag = kTagBytes;
  return info;
}

}  // namespace

Result<std::string> SealWithKey(std::string_view key, std::string_view plain,
                                std::string_view context) {
  GcmKey k;
  if (Status st = k.Open(key); !st) return std::unexpected(st.error());
  // A 5-byte text gives 33 bytes: nonce at 0 to 11, cipher text at 12 to 16, tag at 17 to 32.
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  if (Status st = SecureRandom(reinterpret_cast<unsigned char*>(out.data()), kNonceBytes); !st) {
    return std::unexpected(st.error());
  }
  // This view and the tag pointer below point into out, which must not be resized before the
  // encryption is done.
  std::string_view nonce(out.data(), kNonceBytes);
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info =
      ModeInfo(nonce, context, out.data() + kNonceBytes + plain.size());
  ULONG written = 0;
  NTSTATUS st =
      BCryptEncrypt(k.get(), plain.empty() ? nullptr : Mut(plain), static_cast<ULONG>(plain.size()),
                    &info, nullptr, 0, reinterpret_cast<PUCHAR>(out.data() + kNonceBytes),
                    static_cast<ULONG>(plain.size()), &written, 0);
  if (st < 0 || written != plain.size()) return Fail("keyseal: encrypt: NTSTATUS 0x" + Hex(st));
  return out;
}

Result<std::string> UnsealWithKey(std::string_view key, std::string_view sealed,
                                  std::string_view context) {
  GcmKey k;
  if (Status st = k.Open(key); !st) return std::unexpected(st.error());
  // Guards the lengths computed below, which would wrap around for fewer than 28 bytes.
  if (sealed.size() < kNonceBytes + kTagBytes) return Fail("keyseal: sealed data too short");
  std::string_view nonce = sealed.substr(0, kNonceBytes);
  std::string_view body = sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  // A copy, because ModeInfo wants a writable pointer and sealed is a read-only view.
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = ModeInfo(nonce, context, tag.data());
  std::string plain(body.size(), '\0');
  ULONG written = 0;
  NTSTATUS st = BCryptDecrypt(k.get(), body.empty() ? nullptr : Mut(body),
                              static_cast<ULONG>(body.size()), &info, nullptr, 0,
                              plain.empty() ? nullptr : reinterpret_cast<PUCHAR>(plain.data()),
                              static_cast<ULONG>(plain.size()), &written, 0);
  // A wrong key, another context and changed bytes all end here with one message, and the output
  // buffer is dropped without being returned.
  if (st < 0 || written != body.size()) {
    return Fail("keyseal: the data does not unseal under this key");
  }
  return plain;
}

}  // namespace corvane::platform
