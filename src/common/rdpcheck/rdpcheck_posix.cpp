#include <string>

#include "common/rdpcheck/rdpcheck.hpp"

namespace corvane::rdpcheck {

// On Linux the RDP server is xrdp, run as a system service.
std::string notListeningDetail(int port) {
  return std::to_string(port) +
         " 未监听:远程桌面服务 xrdp 未运行;执行 sudo systemctl start xrdp 或检查 xrdp 配置";
}

}  // namespace corvane::rdpcheck
