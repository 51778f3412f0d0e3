/*
 * Seals and opens messages with libsodium's combined cipher calls. SealWithKey and UnsealWithKey
 * both go through Check first, because the cipher calls take a bare key pointer and read 32 bytes
 * from it whatever the string really holds. The nonce travels at the front of the sealed string,
 * so opening needs only the key and the same context.
 */
#include <sodium.h>

#include "platform/secrets/keyseal.hpp"

namespace corvane::platform {
namespace {

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeySealKeyBytes);

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Status Check(std::string_view key) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return Fail("keyseal: libsodium could not be initialised");
  if (key.size() != kKeySealKeyBytes) return Fail("keyseal: the key must be 32 bytes");
  return {};
}

}  // namespace

Result<std::string> SealWithKey(std::string_view key, std::string_view plain,
                                std::string_view context) {
  if (Status st = Check(key); !st) return std::unexpected(st.error());
  // The encrypt call puts the tag right behind the cipher text: a 5-byte text takes 24 + 5 + 16 =
  // 45 bytes.
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &written, Bytes(plain),
                                             plain.size(), Bytes(context), context.size(), nullptr,
                                             nonce, Bytes(key));
  out.resize(kNonceBytes + written);
  return out;
}

Result<std::string> UnsealWithKey(std::string_view key, std::string_view sealed,
                                  std::string_view context) {
  if (Status st = Check(key); !st) return std::unexpected(st.error());
  // Keeps the subtractions below from wrapping around. Exactly 40 bytes pass and stand for an
  // empty text.
  if (sealed.size() < kNonceBytes + kTagBytes) return Fail("keyseal: sealed data too short");
  std::string plain(sealed.size() - kNonceBytes - kTagBytes, '\0');
  unsigned long long written = 0;
  const unsigned char* nonce = Bytes(sealed);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &written, nullptr, nonce + kNonceBytes,
          sealed.size() - kNonceBytes, Bytes(context), context.size(), nonce, Bytes(key)) != 0) {
    return Fail("keyseal: the data does not unseal under this key");
  }
  plain.resize(written);
  return plain;
}

}  // namespace corvane::platform
