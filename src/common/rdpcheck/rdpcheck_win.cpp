/*
 * Gives the Windows wording of the closed-port advice, which points to TermService.
 */
#include <string>

#include "common/rdpcheck/rdpcheck.hpp"

namespace corvane::rdpcheck {

std::string notListeningDetail(int port) {
  return std::to_string(port) + " 未监听:远程桌面服务未运行;重启 TermService 或检查系统配置";
}

}  // namespace corvane::rdpcheck
