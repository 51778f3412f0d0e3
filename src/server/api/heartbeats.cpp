#include "server/api/heartbeats.hpp"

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
  for (const auto* beats : {&pending_, &writing_}) {
    auto it = beats->find(machineId);
    if (it != beats->end()) return it->second;
  }
  return std::nullopt;
}

Status HeartbeatRecorder::Flush() {
  std::lock_guard flushing(flushMu_);
  {
    // The beats change hands whole, so a request recording its beat meanwhile
    // never waits for a copy of thousands.
    std::lock_guard lock(mu_);
    writing_.swap(pending_);
  }
  if (writing_.empty()) return {};
  std::vector<Store::Heartbeat> batch;
  batch.reserve(writing_.size());
  for (const auto& [id, beat] : writing_) batch.push_back(beat);
  Status st = store_.RecordHeartbeats(batch);
  Beats done;
  std::lock_guard lock(mu_);
  if (!st) {
    // Kept for the next flush, unless a newer beat came meanwhile.
    pending_.merge(writing_);
  }
  done.swap(writing_);  // freed outside the lock
  return st;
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
  if (beat && (!row.lastSeenAt || *row.lastSeenAt <= beat->at)) {
    row.lastSeenAt = beat->at;
    row.agentVersion = beat->agentVersion;
    row.rdpAvailable = beat->rdpAvailable;
  }
  return row;
}

}  // namespace corvane::server
