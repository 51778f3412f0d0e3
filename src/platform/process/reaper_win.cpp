#include "platform/process/reaper.hpp"

namespace corvane::platform {

// Nothing to collect on Windows: dropping the Process closes its handles,
// and the system frees the process object once it has ended.
struct Reaper::Impl {};

Reaper::Reaper() = default;
Reaper::~Reaper() = default;

void Reaper::Adopt(Process child) { Process dropped(std::move(child)); }

std::size_t Reaper::Pending() const { return 0; }

}  // namespace corvane::platform
