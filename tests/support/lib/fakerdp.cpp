/*
 * Passes the FAKE_RDP_CLIENT_PATH macro through NativeBuildPath to locate the client.
 */
#include "support/lib/fakerdp.hpp"

#include "support/lib/testdir.hpp"

namespace corvane::testing {

std::string FakeRdpClientPath() { return NativeBuildPath(FAKE_RDP_CLIENT_PATH); }

}  // namespace corvane::testing
