/*
 * Makes and checks Argon2id strings while a counting gate bounds how many computations run at
 * once. Create validates the parameters, starts libsodium and then makes the dummy hash through
 * the ordinary Hash path. Hash and Verify each hold a Slot for their whole computation; the check
 * for an unknown account is a Verify against the dummy.
 */
#include "server/accounts/password.hpp"

#include <sodium.h>

#include <algorithm>
#include <string_view>

namespace corvane::server {
namespace {

// sodium_init picks the fastest implementations for this processor; once
// per process, before the first hash.
bool SodiumReady() {
  // sodium_init returns 1 when the library was already started, so only a negative result is a
  // failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Status CheckParams(const PasswordParams& p) {
  if (p.opsLimit < crypto_pwhash_OPSLIMIT_MIN || p.opsLimit > crypto_pwhash_OPSLIMIT_MAX) {
    return Fail("password: passes out of range");
  }
  if (p.memLimit < crypto_pwhash_MEMLIMIT_MIN || p.memLimit > crypto_pwhash_MEMLIMIT_MAX) {
    return Fail("password: memory out of range");
  }
  if (p.maxConcurrent < 1) return Fail("password: at least one hash must be allowed at once");
  return {};
}

// Any fixed text: the dummy hash only has to cost what a real one costs.
constexpr std::string_view kDummyPassword = "no account has this password";

}  // namespace

HashGate::Slot HashGate::Enter() {
  std::unique_lock lock(mu_);
  ++waiting_;
  // The lock is released only while blocked, so Waiting() never counts a thread that got its slot
  // straight away.
  freed_.wait(lock, [&] { return inFlight_ < limit_; });
  --waiting_;
  ++inFlight_;
  peak_ = std::max(peak_, inFlight_);
  return Slot(this);
}

void HashGate::Leave() {
  {
    std::lock_guard lock(mu_);
    --inFlight_;
  }
  // One slot came free, so one waiter is enough; the lock is already released, so it can proceed
  // at once.
  freed_.notify_one();
}

int HashGate::InFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

int HashGate::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

int HashGate::Peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

Result<std::unique_ptr<PasswordHasher>> PasswordHasher::Create(const PasswordParams& params) {
  // This must precede the dummy hash: with maxConcurrent 0, Enter would wait for ever.
  if (Status st = CheckParams(params); !st) return Fail(st.error());
  if (!SodiumReady()) return Fail("password: libsodium could not be initialised");
  std::unique_ptr<PasswordHasher> hasher(new PasswordHasher(params));
  Result<std::string> dummy = hasher->Hash(std::string(kDummyPassword));
  if (!dummy) return Fail(dummy.error());
  hasher->dummy_ = std::move(*dummy);
  return hasher;
}

Result<std::string> PasswordHasher::Hash(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  // The slot's destructor gives it back on the failure return too.
  HashGate::Slot slot = gate_.Enter();
  if (crypto_pwhash_str(out, password.data(), password.size(), params_.opsLimit,
                        params_.memLimit) != 0) {
    return Fail("password: hashing failed (out of memory)");
  }
  return std::string(out);
}

bool PasswordHasher::Verify(const std::string& stored, const std::string& password) {
  HashGate::Slot slot = gate_.Enter();
  return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

bool PasswordHasher::NeedsRehash(const std::string& stored) const {
  // 0: these parameters; 1: others; -1: not an Argon2id string at all.
  return crypto_pwhash_str_needs_rehash(stored.c_str(), params_.opsLimit, params_.memLimit) != 0;
}

void PasswordHasher::VerifyUnknownAccount(const std::string& password) {
  // The answer is always "no"; only the time spent matters.
  static_cast<void>(Verify(dummy_, password));
}

}  // namespace corvane::server
