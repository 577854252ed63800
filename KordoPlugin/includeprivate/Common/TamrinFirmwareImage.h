// A firmware image that the plug-in uploads to a programmer of one variant: version
// (major * 100 + minor), length and bytes, which the plug-in never interprets. Constant
// records that live as long as the process.
#pragma once
#include <cstdint>
#include <map>

namespace KordoPlugin {

struct TamrinFirmwareImage {
    std::uint32_t version;
    std::uint32_t length;
    const std::uint8_t* data;
};

// Image length of both built-in images (0x80200 bytes, 1025 blocks of 512).
constexpr std::uint32_t TAMRIN_FIRMWARE_LENGTH = 0x80200;
constexpr std::uint32_t TAMRIN_FIRMWARE_VERSION = 164;

// The images the plug-in carries, by variant (6 and 8), built once on first use.
const std::map<std::int32_t, const TamrinFirmwareImage*>& builtInTamrinFirmwareImages();

}  // namespace KordoPlugin
