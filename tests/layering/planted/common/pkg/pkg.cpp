#include "common/pkg/pkg.hpp"
#include "common/other/other.hpp"
#include "agent/agent.hpp"
