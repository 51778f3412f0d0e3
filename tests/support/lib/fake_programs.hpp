#pragma once
// The stand-in programs of tests/support/programs: where each is, and what
// their starts recorded. The fake frp client and the fake remote desktop
// client write one record per start.

#include <string>
#include <vector>

namespace corvane::testing {

// The path of the fake_frpc program of this build, in the platform's form.
// A test program that runs it depends on the fake_frpc target.
std::string FakeFrpcPath();

struct FakeFrpcStart {
  int pid = 0;
  std::vector<std::string> args;  // the arguments after the program name
};

// The starts recorded in the file that FAKE_FRPC_LOG named, oldest first;
// none when the file does not exist.
std::vector<FakeFrpcStart> ReadFakeFrpcStarts(const std::string& logPath);

// The path of the fake_rdp_client program of this build, in the platform's
// form. A test program that runs it depends on the fake_rdp_client target.
std::string FakeRdpClientPath();

// The starts recorded in the file that FAKE_RDP_LOG named, oldest first (the
// same record as the fake frp client's); none when there is no file.
inline std::vector<FakeFrpcStart> ReadFakeRdpStarts(const std::string& logPath) {
  return ReadFakeFrpcStarts(logPath);
}

}  // namespace corvane::testing
