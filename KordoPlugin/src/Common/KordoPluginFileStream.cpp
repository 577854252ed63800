/*
 * Turns read, which may return fewer bytes than asked, into an all-or-nothing readFully.
 */
#include "Common/KordoPluginFileStream.h"

#include "Gondal/Exception.h"

namespace KordoPlugin {

FileStream::~FileStream() = default;

void FileStream::readFully(char* buffer, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        const uint32_t got = read(buffer + done, length - done);
        // Zero bytes means no more data; without this check the loop would never end.
        if (got == 0) {
            GONDAL_THROW(Gondal::FileSystemException,
                         "Short read from " + name() + ": " + std::to_string(done) + " of " +
                             std::to_string(length) + " bytes");
        }
        done += got;
    }
}

}  // namespace KordoPlugin
