#pragma once
#include "platform/io.hpp"
