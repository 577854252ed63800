/*
 * Submits a chart status request every CHECK_EVERY passes of a worker's loop, and waits on an
 * event between passes.
 */
#include "core/HelmoUpdater.h"

#include "Drovane/Drovane.h"
#include "Drovane/Requests.h"
#include "Drovane/Root.h"
#include "Pexo/Logger.h"
#include "core/ApplicationContext.h"

namespace {
const char LOOP_TAG[] = "Orvik::DrovaneAppl::HelmoUpdater::loop";
}

void HelmoUpdater::stop() {
    worker_.requireTermination();
    // Comes after the request to end, or it would wait for a loop that keeps going.
    worker_.join();
}

bool HelmoUpdater::loop() {
    const std::uint32_t period = period_;
    if (period == 0) return false;
    const std::uint64_t ticks = tickCount_;
    if (ticks % CHECK_EVERY == 0) {
        Pexo::Logger::instance().log(3, LOOP_TAG, "Scheduling updater check");
        Drovane::Requests::RemoteChartsStatus request;
        request.setSynchronize(true);
        ApplicationContext::getInstance().getDrovaneRoot().getDrovane()->submit(request);
    }
    tickCount_ = ticks + 1;
    // The first passes follow each other quickly, then one pass a period.
    const unsigned long wait = ticks + 1 <= SHORT_WAITS ? period / 20 : period;
    // A period of 60000 gives short waits of 3000.
    wakeEvent_.wait(wait);
    return true;
}
