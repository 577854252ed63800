#include "Tessan/WorkingThread.h"

#include "Tessan/Exception.h"

namespace Tessan {

WorkingThread::~WorkingThread() {
    requireTermination();
    join();
}

void WorkingThread::run() {
    starting();
    while (!terminationRequired() && loop()) {
    }
    exiting();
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
