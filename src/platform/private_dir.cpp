#include "platform/private_dir.hpp"

namespace corvane::platform {

std::string PrivateDirSddl(const std::string& ownerSid,
                           const std::vector<std::string>& readerSids) {
  // P: protected, nothing inherited from the parent. OICI: files and
  // folders created inside inherit each entry. FA: full control; FRFX: read
  // and traverse.
  std::string sddl = "D:P";
  for (const std::string& sid :
       {std::string(kSystemSid), std::string(kAdministratorsSid), ownerSid}) {
    sddl += "(A;OICI;FA;;;" + sid + ")";
  }
  for (const std::string& sid : readerSids) sddl += "(A;OICI;FRFX;;;" + sid + ")";
  return sddl;
}

}  // namespace corvane::platform
