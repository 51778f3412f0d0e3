#pragma once
// Groups of accounts on Linux, by name.

#include <sys/types.h>

#include <string>

#include "base/error.hpp"

namespace corvane::platform {

// The id of the group of that name; an error naming it when there is none.
Result<gid_t> GroupId(const std::string& name);

}  // namespace corvane::platform
