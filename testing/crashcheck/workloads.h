#pragma once
// The stores' workloads for the power-cut check, in the order they matter.

#include <vector>

#include "testing/crashcheck/crashcheck.h"

namespace tavmin::crashcheck {

std::vector<Workload> Workloads();

}  // namespace tavmin::crashcheck
