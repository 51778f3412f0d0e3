#include <string>
#include "base/text.hpp"
#include "platform/io.hpp"
#include "common/pkg/pkg.hpp"
