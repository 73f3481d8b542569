// The row-parallel driver's former header: the worker facility is core/common/workers.hpp.
#pragma once

#include "core/common/workers.hpp"
