#pragma once
// Installing a program as a service of the system's service manager, and
// removing it again: an administrator's work.
//
// Windows: the service control manager. Linux: services come with the
// package (its service unit); these calls fail here.

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvane::platform {

struct ServiceDefinition {
  std::string name;  // the service's key, e.g. "corvane-agent"
  std::string displayName;
  std::string description;
  // The program's full path, then its arguments.
  std::vector<std::string> command;
  // The account it runs as, which has no password: a virtual service account
  // ("NT SERVICE\<name>") or "NT AUTHORITY\LocalService".
  std::string account;
  // Accounts (SID text) that may start the service and ask for its state,
  // besides SYSTEM and Administrators.
  std::vector<std::string> starterSids;
  // After a failure (the program ends without reporting "stopped", or reports
  // it with an error) the manager starts it again after these delays in turn,
  // the last one for every further failure; the count goes back to the first
  // after `failureReset` without a failure.
  std::vector<std::chrono::seconds> restartDelays;
  std::chrono::seconds failureReset{86400};
};

// Creates the service with automatic start; when it exists, stops it first
// (waiting up to `stopWait`) and gives it this configuration. Sets its
// description, recovery actions and access list. Does not start it.
Status InstallService(const ServiceDefinition& definition, std::chrono::milliseconds stopWait);

// Stops the service, waiting up to `stopWait` for it to stop, and deletes it.
// A service that does not exist is no error.
Status RemoveService(const std::string& name, std::chrono::milliseconds stopWait);

// The service's access list in the security descriptor language: what the
// manager gives a new service by default (SYSTEM and Administrators control
// it; interactive users and services may ask for its state and configuration)
// plus start and state queries for each account of `starterSids`.
std::string ServiceSddl(const std::vector<std::string>& starterSids);

// The service's command line as the manager keeps it: every part quoted as
// the C runtime reads it back, the program's path always in quotes.
std::string ServiceCommandLine(const std::vector<std::string>& command);

}  // namespace corvane::platform
