#pragma once
// Where the services' events for the page go ("connect:progress"); each
// window shell and browser mode provides one. Safe to call from any thread;
// delivery is fire-and-forget.

#include <string>

namespace corvane::console {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(const std::string& name, const std::string& payloadJson) = 0;
};

}  // namespace corvane::console
