#include "common/pkg/pkg.hpp"

#include "agent/agent.hpp"
#include "common/other/other.hpp"
