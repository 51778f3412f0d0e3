#pragma once
// Passwords at rest as Argon2id strings (libsodium's crypto_pwhash_str), each
// carrying its own salt and parameters. A hash is slow and takes much memory
// on purpose, so only a few run at once: a burst of sign-ins waits its turn
// instead of exhausting the server's memory.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace corvane::server {

struct PasswordParams {
  // Argon2id passes and memory in bytes. The defaults are libsodium's
  // "interactive" level (2 passes, 64 MiB): about 100 ms per hash on the
  // server, above the 2 passes and 19 MiB below which guessing gets cheap.
  // Tests may go down to libsodium's minimum.
  unsigned long long opsLimit = 2;
  std::size_t memLimit = std::size_t{64} << 20;
  // Hashes and verifications running at once; the rest wait. The memory a
  // burst can take is this times memLimit.
  int maxConcurrent = 2;
};

// Lets at most `limit` holders of a slot through at once; the others wait
// in Enter until a slot is given back.
class HashGate {
 public:
  explicit HashGate(int limit) : limit_(limit) {}
  HashGate(const HashGate&) = delete;
  HashGate& operator=(const HashGate&) = delete;

  // Gives the slot back when it goes away.
  class Slot {
   public:
    explicit Slot(HashGate* gate) : gate_(gate) {}
    Slot(Slot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (gate_ != nullptr) gate_->Leave();
    }

   private:
    HashGate* gate_;
  };

  Slot Enter();

  int InFlight() const;
  int Waiting() const;
  // The most slots ever held at once.
  int Peak() const;

 private:
  void Leave();

  const int limit_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  int inFlight_ = 0;
  int waiting_ = 0;
  int peak_ = 0;
};

class PasswordHasher {
 public:
  // Fails when the parameters are outside libsodium's range, libsodium
  // cannot start, or the hash kept for unknown accounts cannot be made.
  static Result<std::unique_ptr<PasswordHasher>> Create(const PasswordParams& params = {});

  // A new Argon2id string with a fresh salt; fails only when memory is short.
  Result<std::string> Hash(const std::string& password);
  // Whether the password matches the stored string, with the parameters the
  // string names. A malformed string matches nothing.
  bool Verify(const std::string& stored, const std::string& password);
  // Whether the stored string was made with other parameters than these (or
  // is no Argon2id string): sign-in then stores a new hash.
  bool NeedsRehash(const std::string& stored) const;
  // Spends the time of a Verify on a sign-in for an account that does not
  // exist, so the answer's timing does not tell which names are taken.
  void VerifyUnknownAccount(const std::string& password);

  const HashGate& Gate() const { return gate_; }

 private:
  explicit PasswordHasher(const PasswordParams& params)
      : params_(params), gate_(params.maxConcurrent) {}

  PasswordParams params_;
  HashGate gate_;
  std::string dummy_;
};

}  // namespace corvane::server
