#include "platform/service/service_install.hpp"

#include "platform/process/cmdline.hpp"

namespace corvane::platform {

std::string ServiceSddl(const std::vector<std::string>& starterSids) {
  // Service rights in the language: CC query configuration, DC change it,
  // LC query status, SW list dependents, RP start, WP stop, DT pause, LO
  // interrogate, CR user-defined control, SD delete, RC read control, WD
  // write the access list, WO take ownership.
  std::string sddl =
      "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
      "(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";
  for (const std::string& sid : starterSids) sddl += "(A;;LCRP;;;" + sid + ")";
  return sddl;
}

std::string ServiceCommandLine(const std::vector<std::string>& command) {
  if (command.empty()) return "";
  // An unquoted path with a blank would let the manager try its first word
  // as a program ("C:\Program.exe").
  std::string line = QuoteWindowsArg(command.front());
  if (line.empty() || line.front() != '"') line = "\"" + line + "\"";
  for (std::size_t i = 1; i < command.size(); ++i) line += " " + QuoteWindowsArg(command[i]);
  return line;
}

}  // namespace corvane::platform
