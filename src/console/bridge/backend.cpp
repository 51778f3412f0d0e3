/*
 * Loads one State, shares it with the four services and builds the bridge over references to those
 * same members.
 */
#include "console/bridge/backend.hpp"

#include <utility>

namespace corvane::console {

Backend::Backend(std::shared_ptr<EventSink> events, BackendOptions options)
    : state_(options.statePath.empty() ? State::loadState() : State::loadState(options.statePath)),
      login_(state_),
      machines_(state_),
      agent_(state_, std::move(options.agent)),
      connect_(state_, std::move(events), std::move(options.connect)),
      bridge_(login_, machines_, agent_, connect_) {}

void Backend::Shutdown() {
  // Quitting precedes the connect service's own cleanup.
  state_->quit();
  (void)connect_.ServiceShutdown();
}

}  // namespace corvane::console
