#pragma once
// Serialises every read-modify-write of the engine's ignore list: archive runs and the two
// ignore-list commands hold it for their whole run. Waiters get it in the order they asked.
#include "host/runtime.hpp"

namespace cav::archive {

struct ArchiveLock {
  AsyncMutex mutex;
};

}  // namespace cav::archive

namespace cav {
using archive::ArchiveLock;
}
