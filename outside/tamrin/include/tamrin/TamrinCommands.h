// The programmer's USB command protocol: the vendor request codes of the Tamrin firmware.
// A code is one vendor request on the control pipe; the read- and write-shaped ones are
// followed by one bulk transfer (pipe 0 in, pipe 1 out). Shared by the plug-in's command
// layer, the simulated programmer and the tests, so that a code has one name everywhere; the
// driver only carries the requests and knows none of them.
#pragma once

#include <cstdint>

namespace tamrin {

enum class TamrinCommand : std::uint8_t {
    GetLastResult = 0x03,  // also the ping: a 4-byte answer proves the programmer is there
    GetBlockInternal = 0x0D,
    PutBuf = 0x0E,
    EraseSectorInternal = 0x0F,
    ReadModeBlock = 0x10,
    RunApplication = 0x19,
    RestartLoader = 0x30,
    UploadSendBlock = 0x53,
    UploadStart = 0x54,
    UploadGetStatus = 0x55,
    UploadAbort = 0x56,
    SetSlot = 0x60,
    SlotInit = 0x61,
    ReadCardInfo = 0x62,
    FinishWrite = 0x63,
    SetAddress = 0x66,
    ReadData = 0x67,
    EraseSector = 0x68,
    ReadSpare = 0x69,
    WriteBuf = 0x6B,
    GetWriteResult = 0x6D,
    MediaInitSession = 0x70,
    MediaDetect = 0x72,
    MediaSetSlot = 0x74,
    MediaSetPath = 0x75,
    MediaOpenChartHeader = 0x77,
    MediaGetWriteResult = 0x7B,
    MediaReadChartFileHeader = 0x7C,
    MediaCloseChartHeader = 0x7D,
    MediaGetFileInfo = 0x7F,
    MediaCreateInfo = 0x80,
    MediaOpen = 0xA0,
    MediaSelectFile = 0xA1,
    MediaCloseFile = 0xA3,
    MediaReadFile = 0xA4,
    MediaWriteFile = 0xA5,
    Attach = 0xA8,
    MediaGetSize = 0xAA,
    MediaReadUsedSpace = 0xAB,
    MediaDeleteFile = 0xAC,
    MediaReadCid = 0xAD,
    MediaRenameFile = 0xAF,
    MediaFindNextFile = 0xB0,
    MediaFindFirstFile = 0xB1,  // also reads the entry a find-next made current
    MediaFindClose = 0xB2,
};

// The byte on the wire.
constexpr std::uint8_t codeOf(TamrinCommand command) { return static_cast<std::uint8_t>(command); }

}  // namespace tamrin
