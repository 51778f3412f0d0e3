#pragma once
// Where the services' events for the page go ("connect:progress"); each
// window shell and browser mode provides one. Safe to call from any thread;
// delivery is fire-and-forget.

#include <cstddef>
#include <string>

namespace corvane::console {

// The most of an error's text the page is shown, in a call's answer or an
// event: servers' and programs' words kept to what a person reads.
inline constexpr std::size_t kShownErrorBytes = 1024;

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(const std::string& name, const std::string& payloadJson) = 0;
};

}  // namespace corvane::console
