/*
 * Looks for connected programmers at intervals, brings their firmware up to date and hands the
 * ready ones to the enumerator. A pass holds the enumerator's mutex while it walks the instance
 * numbers and lets go of it for the firmware upload. A programmer that needs an image while
 * running its application is restarted into its loader, and a later pass that finds it there
 * uploads the image and sends it back to the application. One that needs no image is attached and
 * added, or moved from loader to application.
 */
#include <memory>

#include "Common/TamrinDeviceEnumerator.h"
#include "Pexo/Logger.h"
#include "platform/ScopedLock.h"

namespace KordoPlugin {

namespace {
const char* const TAG_UPDATE = "KordoPlugin::TamrinDeviceFinder::updateFirmware";
// An image of 1300 bytes goes out as 512, 512 and 276 bytes at offsets 0, 512 and 1024.
constexpr std::uint32_t UPLOAD_BLOCK = 512;
constexpr std::uint32_t INTERNAL_FIRMWARE_SECTOR = 0x8000;
constexpr std::uint16_t UPLOAD_DONE = 7;
}  // namespace

TamrinDeviceFinder::TamrinDeviceFinder(TamrinDeviceEnumerator* enumerator, ImageMap images)
    : images_(std::move(images)), enumerator_(enumerator) {}

bool TamrinDeviceFinder::loop() {
    // An interval of 0 ends the loop without a pass.
    if (interval_ == 0) return false;
    probePass();
    stopEvent_.wait(interval_);
    return true;
}

void TamrinDeviceFinder::probePass() {
    Mutex_T<>& mutex = enumerator_->getMutex();
    ScopedLock lock(mutex);
    for (std::uint32_t n = 0; n < TamrinDeviceLib::MAX_INSTANCES; ++n) {
        if (worker_.terminationRequired()) break;
        // A programmer that a device holds open has two handles and is skipped.
        if (!TamrinDeviceLib::deviceAvailable(n)) continue;
        auto lib = std::make_unique<TamrinDeviceLib>();
        // Leaving the iteration destroys lib, whose destructor closes the handle, so a later pass
        // can try this programmer again.
        if (!lib->openDevice(n)) continue;
        const std::uint32_t mode = lib->getMode();
        const std::uint32_t type = lib->getType();
        // The mode is 0 when openDevice could not read it; openDevice still succeeds then, so the
        // test is needed here.
        if (mode == 0 || type == 0) continue;

        const TamrinFirmwareImage* image = nullptr;
        bool eraseFirst = false;
        auto found = images_.find(static_cast<std::int32_t>(type));
        if (found != images_.end() && found->second) {
            const TamrinFirmwareInfo& info = lib->getFirmwareInfo();
            // Firmware of another variant is replaced whatever its version, with an erase first;
            // the same variant is replaced just by a higher version.
            if (info.variant != type) {
                image = found->second;
                eraseFirst = true;
            } else if (found->second->version > info.version()) {
                image = found->second;
            }
        }

        if (image) {
            enumerator_->addUpdatingDevice(*lib);
            if (mode == TAMRIN_MODE_APPLICATION) {
                // No upload happens in this pass: the programmer has to come back in loader mode
                // first.
                lib->closeToLoader();
            } else {
                // The upload takes a while: the registry may read the map meanwhile.
                mutex.release();
                updateFirmware(*lib, *image, eraseFirst);
                mutex.acquire();
                lib->closeToApplication();
            }
        } else if (mode == TAMRIN_MODE_APPLICATION) {
            // Ownership of the open device passes to the enumerator. If the attach fails, lib
            // closes it here and a later pass meets it again.
            if (lib->zelAttach() == BIOS_OK) enumerator_->addDevice(std::move(lib));
        } else {
            lib->closeToApplication();
        }
    }
}

bool TamrinDeviceFinder::updateFirmware(TamrinDeviceLib& lib, const TamrinFirmwareImage& image,
                                        bool eraseFirst) {
    Pexo::Logger& log = Pexo::Logger::instance();
    if (eraseFirst) {
        lib.setCurrentSlot(TAMRIN_SLOT_INTERNAL);
        lib.setTechnology(TAMRIN_SLOT_INTERNAL, TAMRIN_TECH_NONE);
        BIOSERR r = lib.zelEraseSectorInternal(INTERNAL_FIRMWARE_SECTOR);
        if (r != BIOS_OK) {
            log.logTagf(3, TAG_UPDATE, "zelEraseSector err %ld", static_cast<long>(r));
            return false;
        }
    }
    log.log(3, TAG_UPDATE, "Uploading data...");
    for (std::uint32_t offset = 0; offset < image.length; offset += UPLOAD_BLOCK) {
        const std::uint32_t length = std::min(UPLOAD_BLOCK, image.length - offset);
        BIOSERR r = lib.zelUploadSendBlock(image.data + offset, offset, static_cast<std::uint16_t>(length));
        if (r != BIOS_OK) {
            log.logTagf(3, TAG_UPDATE, "zelUploadSendBlock err %ld addr 0x%08X", static_cast<long>(r), offset);
            return false;
        }
    }
    log.log(3, TAG_UPDATE, "Starting firmware update...");
    BIOSERR r = lib.zelUploadStart();
    if (r != BIOS_OK) {
        log.logTagf(3, TAG_UPDATE, "zelUploadStart err %ld", static_cast<long>(r));
        return false;
    }
    log.log(3, TAG_UPDATE, "Firmware update started");
    std::uint16_t progress = 0, operation = 0, status = 0;
    for (int poll = 0;; ++poll) {
        // Bounds the wait for a programmer that keeps answering without finishing.
        if (poll >= MAX_STATUS_POLLS) {
            lib.zelUploadAbort();
            return false;
        }
        r = lib.zelUploadGetStatus(progress, operation, status);
        log.logTagf(3, TAG_UPDATE, "[%ld]zelUploadGetStatus status %d operation %d progress %d",
                    static_cast<long>(r), status, operation, progress);
        if (r != BIOS_OK) {
            lib.zelUploadAbort();
            return false;
        }
        // A non-zero status ends the polling even before the operation reaches 7; the checks below
        // tell a needless update from a failed one.
        if (operation == UPLOAD_DONE || status != 0) break;
    }
    if (status == 0) return true;
    if (status == 1) {
        log.log(3, TAG_UPDATE, "SWR file version is older. Update is not needed.");
        return true;
    }
    log.logTagf(3, TAG_UPDATE, "Update did not complete successfully, status %d", status);
    return false;
}

}  // namespace KordoPlugin
