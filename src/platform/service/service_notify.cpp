/*
 * Builds the text of a notification and leaves the sending to others; apart from the clock it
 * depends only on its arguments.
 */
#include "platform/service/service_notify.hpp"

#include <chrono>

#include "base/short_text.hpp"

namespace corvane::platform {
namespace {

std::string PhaseLines(ServicePhase phase) {
  switch (phase) {
    case ServicePhase::Ready:
      return "READY=1\n";
    case ServicePhase::Reloading: {
      // systemd 253 and later tie a reload to the moment it began.
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      // systemd compares this with CLOCK_MONOTONIC in microseconds, which steady_clock reads on
      // Linux: 12.5 s becomes 12500000.
      return "RELOADING=1\nMONOTONIC_USEC=" +
             std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
             "\n";
    }
    case ServicePhase::Stopping:
      return "STOPPING=1\n";
  }
  return "";
}

}  // namespace

std::string ServiceNotice(std::optional<ServicePhase> phase, std::string_view status) {
  // No phase and an empty status give an empty text.
  std::string text = phase ? PhaseLines(*phase) : "";
  if (!status.empty()) text += "STATUS=" + ShortText(status) + "\n";
  return text;
}

}  // namespace corvane::platform
