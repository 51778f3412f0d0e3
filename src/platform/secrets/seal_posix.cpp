/*
 * Seals data under a key file that is found by scope and made when it is missing. Seal and Unseal
 * ready libsodium first, then fetch the key through LoadKey, run the cipher and wipe their copy of
 * the key. The sealed string is the nonce, the cipher text and the tag, with the scope's label
 * authenticated alongside.
 */
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/pathutil.hpp"
#include "platform/files/fs.hpp"
#include "platform/handle_posix.hpp"
#include "platform/secrets/seal.hpp"
#include "platform/session/env.hpp"

namespace corvane::platform {
namespace {

constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;

std::string KeyDir(SealScope scope) {
  // An empty variable counts as unset, here and for XDG_DATA_HOME below.
  if (auto dir = GetEnv("CORVANE_KEY_DIR"); dir && !dir->empty()) return *dir;
  if (scope == SealScope::User) {
    // The console's configuration directory.
    auto config = UserConfigDir();
    return config ? pathutil::Join(*config, "corvane") : "config";
  }
  // The machine key depends on who asks: root looks in /etc/corvane, another account in its own
  // data directory.
  if (geteuid() == 0) return "/etc/corvane";
  if (auto xdg = GetEnv("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    return pathutil::Join(*xdg, "corvane");
  }
  if (auto home = HomeDir()) return pathutil::Join(*home, ".local/share/corvane");
  // With no home directory known, the path is relative to the working directory.
  return "keys";
}

std::string KeyPath(SealScope scope) {
  return pathutil::Join(KeyDir(scope), scope == SealScope::Machine ? "machine.key" : "user.key");
}

// Authenticated but not stored, so data sealed for one scope is refused in the other even if both
// key files held the same bytes. Changing a label makes data already sealed under it impossible to
// open.
std::string_view Label(SealScope scope) {
  return scope == SealScope::Machine ? "corvane machine seal" : "corvane user seal";
}

// Reads the scope's key, creating it on first use. Two processes racing to
// create it settle on the file that won the exclusive create.
Result<std::string> LoadKey(SealScope scope) {
  std::string path = KeyPath(scope);
  // On first use, the first pass creates the file and the second reads it back, so the key
  // returned is the one on disk.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::string> key = ReadFile(path);
    if (key) {
      if (key->size() != kKeyBytes) return Fail("seal: key file " + path + " is damaged");
      return key;
    }
    // Only a missing file leads to a new key. Other read errors, such as a denied permission, are
    // passed on.
    if (!key.error().Is(ErrorKind::NotFound)) return std::unexpected(key.error());
    if (Status st = MkdirAll(pathutil::Dir(path)); !st) return std::unexpected(st.error());
    std::string fresh(kKeyBytes, '\0');
    // Needs libsodium ready, which is why the callers run InitSodium before LoadKey.
    randombytes_buf(fresh.data(), fresh.size());
    // O_EXCL refuses a file that exists already, so a key in use is never overwritten. The mode is
    // given at creation, leaving no moment with wider access.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      // Another process made the file after the read above; a remaining pass reads that one and
      // drops the fresh key.
      if (errno == EEXIST) continue;
      return Fail("seal: create " + path + ": " + std::strerror(errno));
    }
    // A short write counts as failure, and fsync pushes the key to disk before anything is sealed
    // under it.
    bool ok = ::write(fd.get(), fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) &&
              ::fsync(fd.get()) == 0;
    fd.reset();
    // A partial file left behind would be reported as damaged on each later read.
    if (!ok) {
      ::unlink(path.c_str());
      return Fail("seal: write " + path + " failed");
    }
    sodium_memzero(fresh.data(), fresh.size());
    continue;
  }
  // Reached only when both passes found no file to read.
  return Fail("seal: key file " + path + " could not be read");
}

Status InitSodium() {
  if (sodium_init() < 0) return Fail("seal: libsodium could not be initialised");
  return {};
}

}  // namespace

Result<std::string> Seal(SealScope scope, const std::string& plain) {
  if (Status st = InitSodium(); !st) return std::unexpected(st.error());
  Result<std::string> key = LoadKey(scope);
  if (!key) return std::unexpected(key.error());
  std::string out(kNonceBytes + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long len = 0;
  std::string_view ad = Label(scope);
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, nonce,
      reinterpret_cast<const unsigned char*>(key->data()));
  // Wiped right after the cipher call, ahead of any return.
  sodium_memzero(key->data(), key->size());
  out.resize(kNonceBytes + len);
  return out;
}

Result<std::string> Unseal(SealScope scope, const std::string& sealed) {
  if (Status st = InitSodium(); !st) return std::unexpected(st.error());
  // Comes before LoadKey, so input that is too short never creates a key file, and the length
  // computed below cannot wrap around.
  if (sealed.size() < kNonceBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return Fail("seal: sealed data too short");
  }
  Result<std::string> key = LoadKey(scope);
  if (!key) return std::unexpected(key.error());
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  // Holds 16 bytes more than the text needs, for the tag; the resize to len cuts them off.
  std::string out(sealed.size() - kNonceBytes, '\0');
  unsigned long long len = 0;
  std::string_view ad = Label(scope);
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(out.data()), &len, nullptr, nonce + kNonceBytes,
      sealed.size() - kNonceBytes, reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
      nonce, reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  if (rc != 0) return Fail("seal: data does not unseal");
  out.resize(len);
  return out;
}

}  // namespace corvane::platform
