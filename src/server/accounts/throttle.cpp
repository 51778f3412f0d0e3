/*
 * Keeps recent failure times per key and works out a wait from how many remain in the window and
 * when the last one happened. Trust lives in a separate map with its own bound of maxKeys. The
 * public methods take the one mutex that guards both maps, and the helpers ending in Locked rely
 * on it being held. Time comes from the caller.
 */
#include "server/accounts/throttle.hpp"

#include <algorithm>

namespace corvane::server {

// Times are stored oldest first, so pruning stops at the first one still inside; a failure exactly
// one window old is dropped.
void Throttle::pruneLocked(Entry& e, Clock::time_point now) const {
  while (!e.failures.empty() && now - e.failures.front() >= rules_.window) e.failures.pop_front();
}

std::chrono::seconds Throttle::Wait(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::chrono::seconds(0);
  pruneLocked(it->second, now);
  const std::size_t n = it->second.failures.size();
  if (n < rules_.freeFailures) return std::chrono::seconds(0);
  // 1st wait after the fifth failure, doubled for each one after it.
  std::chrono::seconds wait = rules_.firstWait;
  // With the default rules, 5 failures give 60 s, 6 give 120 s, 8 give 480 s, and 9 reach 960 s,
  // cut to 900 s. Stopping at the cap also keeps the doubling from overflowing.
  for (std::size_t i = rules_.freeFailures; i < n && wait < rules_.maxWait; ++i) wait *= 2;
  wait = std::min(wait, rules_.maxWait);
  const Clock::time_point until = it->second.failures.back() + wait;
  if (until <= now) return std::chrono::seconds(0);
  // Rounded up, since a remaining half second cut to zero would mean "go on".
  return std::chrono::ceil<std::chrono::seconds>(until - now);
}

void Throttle::Failed(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Only a new key can grow the map, so a known one never pushes another out.
  if (entries_.size() >= rules_.maxKeys && !entries_.contains(key)) forgetOldestLocked(now);
  Entry& e = entries_[key];
  pruneLocked(e, now);
  e.failures.push_back(now);
  // Only the last failures matter for the wait; the window bounds the rest.
  while (e.failures.size() > rules_.freeFailures + 16) e.failures.pop_front();
}

void Throttle::Succeeded(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

void Throttle::Trust(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (trusted_.size() >= rules_.maxKeys && !trusted_.contains(key)) {
    std::erase_if(trusted_, [&](const auto& kv) { return now - kv.second >= rules_.window; });
    // All still fresh: the oldest goes.
    if (trusted_.size() >= rules_.maxKeys) {
      trusted_.erase(
          std::min_element(trusted_.begin(), trusted_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  trusted_[key] = now;
}

bool Throttle::Trusted(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = trusted_.find(key);
  return it != trusted_.end() && now - it->second < rules_.window;
}

// Drops keys whose failures have all left the window; failing that, the one
// whose last failure is oldest.
void Throttle::forgetOldestLocked(Clock::time_point now) {
  auto oldest = entries_.end();
  // Erasing from an unordered_map leaves other iterators valid, so `oldest`, set only to entries
  // that are kept, survives later erasures.
  for (auto it = entries_.begin(); it != entries_.end();) {
    pruneLocked(it->second, now);
    if (it->second.failures.empty()) {
      it = entries_.erase(it);
      continue;
    }
    if (oldest == entries_.end() || it->second.failures.back() < oldest->second.failures.back()) {
      oldest = it;
    }
    ++it;
  }
  // Needed only when pruning freed no room.
  if (entries_.size() >= rules_.maxKeys && oldest != entries_.end()) entries_.erase(oldest);
}

}  // namespace corvane::server
