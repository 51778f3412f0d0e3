#include "platform/io.hpp"

#include <string>

#include "base/text.hpp"
#include "common/pkg/pkg.hpp"
