#include "Tessan/WorkingThread.h"

#include <utility>

#include "Tessan/Exception.h"

namespace Tessan {

WorkingThread::WorkingThread(std::function<bool()> loop, std::function<void()> wake)
    : loop_(std::move(loop)), wake_(std::move(wake)) {}

// thread_, the last member, joins as it goes.
WorkingThread::~WorkingThread() { requireTermination(); }

void WorkingThread::requireTermination() {
    terminate_ = true;
    if (wake_) wake_();
}

void WorkingThread::run() {
    while (!terminationRequired() && loop_()) {
    }
}

}  // namespace Tessan

// The exception family's out-of-line destructors live here, with the library.
namespace Tessan {
Exception::~Exception() = default;
namespace Exceptions {
ForcedAbortException::~ForcedAbortException() = default;
}
}  // namespace Tessan
namespace Ruvel::Exceptions {
RuvelException::~RuvelException() = default;
}
