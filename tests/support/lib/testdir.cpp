#include "support/lib/testdir.hpp"

#include <fstream>
#include <sstream>

#include "common/keys/keys.hpp"

namespace corvane::testing {

TempDir::TempDir() {
  path_ = std::filesystem::temp_directory_path() / ("corvane-test-" + keys::RandomHex(6));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace corvane::testing
