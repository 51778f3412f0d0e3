/*
 * Keeps the last recorded heartbeat of each machine in memory and writes them to the store in
 * batches. Record overwrites a machine's entry, run calls Flush after each interval, and the
 * destructor flushes a last time once the thread has ended. An entry stays in pending_ during its
 * write, so Pending and WithPending can show it until the store has it.
 */
#include "server/heartbeats.hpp"

#include <vector>

#include "base/log.hpp"

namespace corvane::server {

HeartbeatRecorder::HeartbeatRecorder(Store& store, std::chrono::milliseconds interval)
    : store_(store), interval_(interval) {
  flusher_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

HeartbeatRecorder::~HeartbeatRecorder() {
  flusher_.request_stop();
  {
    std::lock_guard lock(mu_);  // the flusher is either waiting or sees the stop
  }
  wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  (void)Flush();
}

void HeartbeatRecorder::Record(std::int64_t machineId, Store::Heartbeat beat) {
  std::lock_guard lock(mu_);
  pending_[machineId] = std::move(beat);
}

std::optional<Store::Heartbeat> HeartbeatRecorder::Pending(std::int64_t machineId) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(machineId);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

Status HeartbeatRecorder::Flush() {
  // Held through the store write, while mu_ is taken only around the map, so Record and Pending
  // don't wait for the database.
  std::lock_guard flushing(flushMu_);
  std::vector<Store::Heartbeat> batch;
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lock(mu_);
    batch.reserve(pending_.size());
    for (const auto& [id, beat] : pending_) {
      ids.push_back(id);
      batch.push_back(beat);
    }
  }
  if (batch.empty()) return {};
  Status st = store_.RecordHeartbeats(batch);
  // Nothing has been erased yet, so a failed batch is still in pending_ for the next flush.
  if (!st) return st;
  // Only the beats written leave memory: a newer one that came meanwhile stays.
  std::lock_guard lock(mu_);
  // If a beat at 5 was written and one at 8 recorded meanwhile, the times differ and the 8 stays.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto it = pending_.find(ids[i]);
    if (it != pending_.end() && it->second.at == batch[i].at) pending_.erase(it);
  }
  return {};
}

void HeartbeatRecorder::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait_for(lock, interval_, [&] { return stop.stop_requested(); });
    }
    if (stop.stop_requested()) return;
    if (Status st = Flush(); !st)
      log::Line("server: heartbeats not written yet: " + st.error().Text());
  }
}

MachineRow WithPending(MachineRow row, const HeartbeatRecorder& beats) {
  std::optional<Store::Heartbeat> beat = beats.Pending(row.id);
  // A row seen later than the pending beat is kept as it is; on a tie the beat is laid over it.
  if (beat && (!row.lastSeenAt || *row.lastSeenAt <= beat->at)) {
    row.lastSeenAt = beat->at;
    row.agentVersion = beat->agentVersion;
    row.rdpAvailable = beat->rdpAvailable;
  }
  return row;
}

}  // namespace corvane::server
