#pragma once
// Whether this machine can be controlled over RDP right now and, when it
// cannot, why, in a sentence for the user. Only the probe of the local RDP
// port decides availability; the Windows edition and the system setting only
// explain a failure. No state is kept between calls.

#include <string>

namespace corvane::rdpcheck {

inline constexpr int kDefaultRdpPort = 3389;

struct Result {
  bool available = false;    // the local RDP server is usable; equals `listening`
  bool listening = false;    // a TCP connection to 127.0.0.1:<RDP port> succeeded
  bool homeEdition = false;  // an edition without an RDP server
  bool denied = false;       // remote desktop connections are switched off
  std::string edition;       // the registry's edition id, or "Unknown"
  std::string detail;        // the sentence for the user
};

// Runs all three probes (edition, setting, port) and decides. Never fails;
// costs two registry reads and at most about half a second of port probe.
// `port` is the local RDP port (3389 unless the agent was told another).
Result Check(int port = kDefaultRdpPort);

// The decision of Check from the probes' answers: the first that applies of
// listening, home edition, denied, otherwise not listening gives the sentence.
Result Decide(const std::string& edition, bool denied, bool listening, int port = kDefaultRdpPort);

// EditionID of the Windows version key, or "Unknown" when it cannot be read
// or is empty (always "Unknown" where there is no registry).
std::string editionID();

// True for exactly the editions without an RDP server, compared byte for
// byte: "Core", "Home", "Core N", "Home N", "CoreSingleLanguage",
// "Home Single Language".
bool isHomeEdition(const std::string& edition);

// True when the Terminal Server key's integer value fDenyTSConnections is
// present and not zero; false when the key or an integer value is missing.
bool fDenyTSConnections();

// Whether a TCP connection to 127.0.0.1:port opens within 500 milliseconds.
bool portOpen(int port = kDefaultRdpPort);

// The sentence for a closed port, in the words of this system's RDP server:
// Windows' remote desktop service (TermService), or xrdp on Linux.
std::string notListeningDetail(int port = kDefaultRdpPort);

}  // namespace corvane::rdpcheck
