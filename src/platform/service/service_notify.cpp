#include "platform/service/service_notify.hpp"

#include <chrono>

#include "base/short_text.hpp"

namespace corvane::platform {

std::string ServiceNotice(ServicePhase phase, std::string_view status) {
  std::string text;
  switch (phase) {
    case ServicePhase::Ready:
      text = "READY=1\n";
      break;
    case ServicePhase::Reloading: {
      // systemd 253 and later tie a reload to the moment it began.
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      text = "RELOADING=1\nMONOTONIC_USEC=" +
             std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
             "\n";
      break;
    }
    case ServicePhase::Stopping:
      text = "STOPPING=1\n";
      break;
  }
  if (!status.empty()) text += "STATUS=" + ShortText(status) + "\n";
  return text;
}

}  // namespace corvane::platform
