#include "agent/agent.hpp"
#include "common/pkg/pkg.hpp"
#include "console/state.hpp"
#include <gtest/gtest.h>
