#pragma once
#include "base/error.hpp"
#include "platform/env.hpp"
