#pragma once

#include <sys/types.h>

namespace brivane::testing {

// The identifier of a child that has ended and been waited for: it belongs to no running
// process, as a leftover of a killed process would.
pid_t ended_process_id();

}  // namespace brivane::testing
