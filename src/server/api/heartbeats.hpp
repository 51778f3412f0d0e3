#pragma once
// Heartbeats written behind: a machine's beat is kept in memory and the
// beats of a moment go to the store together, off the request's path, so a
// heartbeat costs one indexed read and no disk sync. What the server answers
// from memory (the machine list) shows the newest beat at once; another
// server instance on the same database sees it at the next flush. A beat
// still in memory is lost with a killed server: its machine beats again
// within its period.
//
// Thread-safe. Destruction flushes what is pending and joins the flusher.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "server/store/store.hpp"

namespace corvane::server {

class HeartbeatRecorder {
 public:
  HeartbeatRecorder(Store& store, std::chrono::milliseconds interval);
  ~HeartbeatRecorder();
  HeartbeatRecorder(const HeartbeatRecorder&) = delete;
  HeartbeatRecorder& operator=(const HeartbeatRecorder&) = delete;

  void Record(std::int64_t machineId, Store::Heartbeat beat);
  // The beat not yet in the store for the machine, if any.
  std::optional<Store::Heartbeat> Pending(std::int64_t machineId) const;
  // Writes what is pending now.
  Status Flush();

 private:
  void run(std::stop_token stop);

  Store& store_;
  std::chrono::milliseconds interval_;
  using Beats = std::unordered_map<std::int64_t, Store::Heartbeat>;

  mutable std::mutex mu_;  // guards pending_, writing_ and the waits
  std::condition_variable wake_;
  Beats pending_;         // the beats recorded since the last flush began
  Beats writing_;         // the beats a flush is writing; changed only under flushMu_
  std::mutex flushMu_;    // one flush at a time, so an older batch never lands last
  std::jthread flusher_;  // last: stopped and joined first
};

// The row with the pending beat laid over it.
MachineRow WithPending(MachineRow row, const HeartbeatRecorder& beats);

}  // namespace corvane::server
