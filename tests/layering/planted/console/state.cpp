#include "common/pkg/pkg.hpp"
#include "platform/io.hpp"
