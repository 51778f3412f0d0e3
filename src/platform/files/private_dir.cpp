#include "platform/files/private_dir.hpp"

namespace corvane::platform {

std::string PrivateDirSddl(const std::string& ownerSid,
                           const std::vector<std::string>& readerSids) {
  // P: protected, nothing inherited from the parent. OICI: files and
  // folders created inside inherit the entry. FA: full control. A reader's
  // entry is not inherited: FRFX on the directory itself is listing it,
  // passing through it, and reading its attributes.
  std::string sddl = "D:P";
  for (const std::string& sid :
       {std::string(kSystemSid), std::string(kAdministratorsSid), ownerSid}) {
    sddl += "(A;OICI;FA;;;" + sid + ")";
  }
  for (const std::string& sid : readerSids) sddl += "(A;;FRFX;;;" + sid + ")";
  return sddl;
}

std::string PrivateFileSddl(const std::string& ownerSid,
                            const std::vector<std::string>& readerSids) {
  // FR: read the content, the attributes and the access list.
  std::string sddl = "D:P";
  for (const std::string& sid :
       {std::string(kSystemSid), std::string(kAdministratorsSid), ownerSid}) {
    sddl += "(A;;FA;;;" + sid + ")";
  }
  for (const std::string& sid : readerSids) sddl += "(A;;FR;;;" + sid + ")";
  return sddl;
}

}  // namespace corvane::platform
