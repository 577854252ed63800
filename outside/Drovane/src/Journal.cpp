/*
 * Appends each submitted request as one line of JSON to the file named in the environment; without
 * a usable file, write() does nothing. The line is built and masked first, and the mutex covers
 * only the output, so lines do not mix.
 */
#include "Journal.h"

#include <cstdlib>

#include "Drovane/Request.h"
#include "JournalWriter.h"
#include "Pexo/Logger.h"
#include "Ruvel/SecretMask.h"

namespace Drovane {

Journal::Journal() {
    const char* path = std::getenv("DROVANE_JOURNAL");
    if (!path || !*path) return;
    file_ = std::fopen(path, "a");
    if (!file_)
        Pexo::Logger::instance().log(6, "Drovane::Journal", std::string("Cannot open journal ") + path);
}

Journal::~Journal() {
    if (file_) std::fclose(file_);
}

std::string Journal::lineOf(const Request& request) {
    JournalWriter out;
    out.object()["tag"] = request.getType();
    out.object()["id"] = request.getID().getValue();
    if (request.isHighPriority()) out.object()["highPriority"] = true;
    request.writeFields(out);
    // Also what a record carries inside (the settings' device identity, a voucher's code).
    Ruvel::SecretMask::maskJson(out.object());
    // No indent keeps the record on one line, and the replace handler puts a substitute character
    // for invalid UTF-8, where the default would throw.
    return out.object().dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Journal::write(const Request& request) {
    if (!file_) return;
    const std::string line = lineOf(request) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    // Flushed per line, so that a crash of the process does not lose lines already written.
    std::fflush(file_);
}

}  // namespace Drovane
