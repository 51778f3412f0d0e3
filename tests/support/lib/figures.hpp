#pragma once
// What the benchmarks summarise their measurements with.

#include <cstdint>
#include <vector>

namespace corvane::testing {

// The median of the figures (0 for none).
double Median(std::vector<double> v);

// Resident memory of a process in KiB, from /proc (Linux); 0 when unknown.
std::int64_t ResidentKiB(int pid);

}  // namespace corvane::testing
