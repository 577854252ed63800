// The firmware images this build carries. The maker's images are not part of this source
// tree; in their place the build carries stand-in images of version 1.64 and the right
// length, in the format the simulated programmer accepts (magic "SIMFWIMG", version,
// variant, date bytes, a byte sum of the rest, then a fixed pattern). The plug-in itself
// never reads them: it uploads them unchanged.
#include <mutex>
#include <vector>

#include "Common/TamrinFirmwareImage.h"

namespace KordoPlugin {

namespace {

std::vector<std::uint8_t> standInImage(std::uint8_t variant) {
    std::vector<std::uint8_t> image(TAMRIN_FIRMWARE_LENGTH);
    const char magic[] = "SIMFWIMG";
    for (int i = 0; i < 8; ++i) image[i] = static_cast<std::uint8_t>(magic[i]);
    image[8] = static_cast<std::uint8_t>(TAMRIN_FIRMWARE_VERSION);
    image[9] = static_cast<std::uint8_t>(TAMRIN_FIRMWARE_VERSION >> 8);
    image[10] = variant;
    image[11] = 4;
    const std::uint8_t date[4] = {15, 20, 3, 20};  // shown as 20/3/2015
    for (int i = 0; i < 4; ++i) image[12 + i] = date[i];
    std::uint32_t sum = 0;
    for (std::uint32_t i = 20; i < TAMRIN_FIRMWARE_LENGTH; ++i) {
        image[i] = static_cast<std::uint8_t>((i * 31u + variant) ^ (i >> 8));
        sum += image[i];
    }
    for (int i = 0; i < 4; ++i) image[16 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
    return image;
}

}  // namespace

const std::map<std::int32_t, const TamrinFirmwareImage*>& builtInTamrinFirmwareImages() {
    static std::once_flag once;
    static std::vector<std::uint8_t>* bytes6;
    static std::vector<std::uint8_t>* bytes8;
    static TamrinFirmwareImage image6{};
    static TamrinFirmwareImage image8{};
    static std::map<std::int32_t, const TamrinFirmwareImage*> images;
    std::call_once(once, [] {
        // Kept for the life of the process, like the constant records they stand for.
        bytes6 = new std::vector<std::uint8_t>(standInImage(6));
        bytes8 = new std::vector<std::uint8_t>(standInImage(8));
        image6 = TamrinFirmwareImage{TAMRIN_FIRMWARE_VERSION, TAMRIN_FIRMWARE_LENGTH, bytes6->data()};
        image8 = TamrinFirmwareImage{TAMRIN_FIRMWARE_VERSION, TAMRIN_FIRMWARE_LENGTH, bytes8->data()};
        images = {{8, &image8}, {6, &image6}};
    });
    return images;
}

}  // namespace KordoPlugin
