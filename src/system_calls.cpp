// The system's calls as every unit makes them; see system_calls.h.

#include "system_calls.h"

#include <sched.h>

namespace scenetrim {

unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace scenetrim
