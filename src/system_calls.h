// The system's calls as every unit makes them: a call retried while a
// signal interrupts it, and the processors this process may run on.
#pragma once

#include <cerrno>

namespace scenetrim {

// Makes `call` (a read, a write, a poll...) again while it fails with
// EINTR, as a handler installed without SA_RESTART, or a stop and a
// continue, makes it fail; its result otherwise, with errno as it left it.
template <typename Call>
auto retrying(Call call) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) {
      return result;
    }
  }
}

// The processors this process may run on (its affinity), or 1 when that
// cannot be told.
unsigned processors();

}  // namespace scenetrim
