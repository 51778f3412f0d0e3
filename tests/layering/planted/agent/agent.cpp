#include "agent/agent.hpp"

#include <gtest/gtest.h>

#include "common/pkg/pkg.hpp"
#include "console/state.hpp"
