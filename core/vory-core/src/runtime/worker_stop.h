#pragma once
// The stop request of a worker thread: the sender of a fresh reply channel, on which the worker answers
// once it has stopped (or which it lets go).

#include "vory/base/channel.h"

namespace vory::core {

struct WorkerStopAck {};
using WorkerReply = Sender<WorkerStopAck>;

}  // namespace vory::core
