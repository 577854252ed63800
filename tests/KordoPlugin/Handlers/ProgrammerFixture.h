// A programmer on the simulated USB bus, reached through the real chain: the handlers
// drive the device's command layer, which opens the driver's link "\\.\VEXA_KORDO2-0"
// through the device-I/O stand-ins; the driver turns each call into USB request blocks for
// the simulated programmer (cartridges, SD card in a temporary host folder).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/TamrinDevice.h"
#include "DeviceFixture.h"
#include "Drovane/Requests.h"
#include "Drovane/SlotInfo.h"
#include "Handlers/TamrinDeviceCardInfoHandler.h"
#include "tamrin/TamrinCommands.h"
#include "usbsim/KordoUsbSim.h"

namespace TamrinTest {

using KordoTest::ResponseRecorder;
using Cmd = tamrin::TamrinCommand;
using Lines = std::vector<std::string>;
inline const std::string TQC = Drovane::SlotInfo::SLOT_NAME_TQC;
inline const std::string FP = Drovane::SlotInfo::SLOT_NAME_FP;
inline const std::string SD = Drovane::SlotInfo::SLOT_NAME_SD;

class ProgrammerFixture : public KordoTest::DeviceFixture {
protected:
    void SetUp() override;
    void TearDown() override;
    KordoPlugin::Device& device() override { return *device_; }

    // Cartridges and SD card go in before open(); open() identifies and attaches the
    // programmer and builds the device on it, whose card information lists at most
    // folderBound entries of one folder.
    void open(std::size_t folderBound =
                  KordoPlugin::TamrinDeviceCardInfoHandler::MAX_FOLDER_ENTRIES);
    std::shared_ptr<usbsim::SimCartridge> insertNor(std::uint32_t size = 4194304,
                                                     std::uint16_t chip = 0x89A2);
    // firstDataBlock 0: no factory table on the card.
    std::shared_ptr<usbsim::SimCartridge> insertNand(std::uint32_t size, std::uint32_t block,
                                                      std::vector<std::uint32_t> bad,
                                                      std::uint32_t firstDataBlock = 1);
    std::shared_ptr<usbsim::SimSdCard> insertSd();

    // The operations' requests; sources are looked for in the download folder "C1".
    using FilePairs = std::vector<std::pair<std::string, std::string>>;  // source, destination
    static Drovane::Requests::WriteCard writeRequest(const std::string& slot, const FilePairs& files,
                                                     const std::vector<std::string>& paths = {});
    static Drovane::Requests::VerifyCard verifyRequest(const std::string& slot, const FilePairs& files);
    static Drovane::Requests::ChecksumCard checksumRequest(const std::string& slot,
                                                           const std::vector<std::string>& files = {});
    static Drovane::Requests::EraseCard eraseRequest(const std::string& slot,
                                                     const std::vector<std::string>& files = {});
    std::string source(const std::string& name) const { return downloads_ + "/C1/" + name; }

    // A chart file whose header's checksum and length L (default: the whole file) match.
    static std::string chartFile(std::size_t size, unsigned seed, std::uint32_t length = 0);
    static std::string bytesOf(const std::vector<std::uint8_t>& bytes);
    static std::vector<std::uint8_t> vectorOf(const std::string& bytes);

    std::string sdRoot_;  // the SD card's files

    std::unique_ptr<usbsim::ProgrammerMachine> machine_;
    std::shared_ptr<usbsim::SimProgrammer> programmer_;
    std::shared_ptr<KordoPlugin::TamrinDevice> device_;
};

}  // namespace TamrinTest
