#pragma once
// Slows down password guessing: failed sign-ins are counted per account and
// per client address over a window; from the fifth failure in the window on,
// that key must wait, longer after each further failure but never beyond a
// cap, so the real owner is slowed for a while, never locked out for ever.
// A successful sign-in clears its account's count (not its address's, which
// one good account of an attacker must not reset); the account and address
// that just proved the password are then trusted for a window: the address's
// count, which may hold the owner's own typos, does not slow that account
// from there, while every other account from that address stays counted.
//
// In memory, per server process; thread-safe.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvane::server {

struct ThrottleRules {
  std::size_t freeFailures = 5;  // failures within `window` before any wait
  std::chrono::seconds window{15 * 60};
  std::chrono::seconds firstWait{60};  // doubles with each further failure
  std::chrono::seconds maxWait{15 * 60};
  std::size_t maxKeys = 100000;  // the oldest keys are forgotten beyond this
};

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(ThrottleRules rules = {}) : rules_(rules) {}

  // How long the key must still wait before another attempt; zero: go on.
  std::chrono::seconds Wait(const std::string& key, Clock::time_point now);
  void Failed(const std::string& key, Clock::time_point now);
  void Succeeded(const std::string& key);
  // `key` (an account at an address) proved itself now; Trusted says whether
  // it did within the window.
  void Trust(const std::string& key, Clock::time_point now);
  bool Trusted(const std::string& key, Clock::time_point now);

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;  // within the window, oldest first
  };
  void pruneLocked(Entry& e, Clock::time_point now) const;
  void forgetOldestLocked(Clock::time_point now);

  ThrottleRules rules_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, Clock::time_point> trusted_;  // key: when it proved itself
};

}  // namespace corvane::server
