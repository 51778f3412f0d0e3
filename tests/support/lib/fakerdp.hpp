#pragma once
// Access to the fake remote desktop client program
// (tests/support/programs/fake_rdp_client.cpp): where it is, and what its
// starts recorded.

#include <string>
#include <vector>

#include "support/lib/fakefrpc.hpp"

namespace corvane::testing {

// The path of the fake_rdp_client program of this build, in the platform's
// form. A test program that runs it depends on the fake_rdp_client target.
std::string FakeRdpClientPath();

// The starts recorded in the file that FAKE_RDP_LOG named, oldest first
// (the same record as the fake frp client's); none when there is no file.
inline std::vector<FakeFrpcStart> ReadFakeRdpStarts(const std::string& logPath) {
  return ReadFakeFrpcStarts(logPath);
}

}  // namespace corvane::testing
