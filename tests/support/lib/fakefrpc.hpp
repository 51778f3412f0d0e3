#pragma once
// Access to the fake frp client program (tests/support/programs/fake_frpc.cpp):
// where it is, and what its starts recorded.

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

}  // namespace corvane::testing
