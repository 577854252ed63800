// The programmer's replies as the command layer reads them: identification (firmware
// record, part number, type and mode), card records, the NAND bad-block table and the
// address mapping through it, and the SD card's size, CID, find entries and chart header.
// The device on the simulated bus answers every vendor request and bulk transfer with the
// next reply of the input; once they run out, every transfer fails.
//
// Input: replies, each a status byte (bit 0: the transfer stalls), a u16 length and the
// bytes. With STAVOLO_FUZZ_RECORD=<folder> set, the target instead runs the same commands
// against the simulated programmer and writes what it answered there as seeds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Common/TamrinDeviceLib.h"
#include "FuzzSupport.h"
#include "Handlers/TamrinDeviceOperationHandler.h"
#include "kordox64/Kordox64.h"
#include "usbsim/ScriptedDevice.h"
#include "usbsim/SimBus.h"
#include "usbsim/SimPnpManager.h"
#include "usbsim/SimProgrammer.h"
#include "wdm/Kernel.h"

namespace {

using namespace KordoPlugin;

usbsim::SimPnpManager& pnp() {
    static usbsim::SimBus* bus = new usbsim::SimBus();
    static usbsim::SimPnpManager* manager = [] {
        kwdm::WaitClock::setDivisor(1000);
        auto* m = new usbsim::SimPnpManager(*bus);
        if (m->loadDriver(kordox64::DriverEntry) != kwdm::STATUS_SUCCESS) std::abort();
        return m;
    }();
    return *manager;
}

void listFolder(TamrinDeviceLib& layer, const std::string& pattern) {
    TamrinFindEntry entry{};
    std::uint32_t findHandle = 0;
    BIOSERR result = layer.zelMediaSetPath(pattern);
    if (result == BIOS_OK) result = layer.zelMediaFindFirstFile(findHandle, entry);
    if (result == BIOS_OK) result = layer.zelGetLastResult();
    for (int i = 0; result == BIOS_OK && i < 8; ++i) {
        (void)findEntryName(entry);
        (void)findEntryAttributes(entry);
        (void)findEntrySize(entry);
        result = layer.zelMediaFindNextFile(findHandle);
        if (result == BIOS_OK) result = layer.zelMediaReadFindData(entry);
        if (result == BIOS_OK) result = layer.zelGetLastResult();
    }
    layer.zelMediaFindClose(findHandle);
}

// The commands whose replies are read, in the order the handlers use them.
void drive(std::uint32_t instance) {
    TamrinDeviceLib layer;
    if (!layer.openDevice(instance)) return;
    std::string part, revision;
    layer.readPartNumber(part, revision);
    for (std::uint16_t slot : {TAMRIN_SLOT_TQC, TAMRIN_SLOT_FP}) {
        TamrinCardRecord record;
        std::uint16_t technology = 0;
        if (layer.zelGetCardInfo(slot, record, technology) != BIOS_OK) continue;
        layer.setCurrentSlot(slot);
        (void)layer.getSlotSize();
        if (technology == TAMRIN_TECH_NAND) layer.zelNandReadTable();
        for (std::uint32_t address : {0u, 0x20000u, 0x123456u, 0x7FFFFFu, 0xFFFFFFFFu}) {
            std::uint32_t start = 0;
            (void)layer.logicalToPhysical(address);
            (void)layer.getCurrentVulmSectorSize(address, start);
        }
    }
    if (layer.zelMediaSetSlot(TAMRIN_SLOT_SD) == BIOS_OK && layer.zelMediaDetect() == BIOS_OK) {
        std::uint64_t size = 0, used = 0;
        std::string cid;
        layer.zelMediaGetSize(size);
        layer.zelMediaGetUsedSpace(used);
        layer.zelMediaReadCid(cid);
        listFolder(layer, "\\*");
        std::vector<std::uint8_t> header(TamrinDeviceLib::CHART_HEADER_SIZE);
        if (layer.zelMediaSetPath("\\CHARTS\\A.CRT") == BIOS_OK && layer.zelMediaOpenChartHeader() == BIOS_OK) {
            layer.zelMediaReadChartFileHeader(header.data());
            layer.zelMediaCloseChartHeader();
        }
        std::uint32_t fileSize = 0;
        std::int32_t handle = -1;
        if (layer.zelMediaOpenFile("\\CHARTS\\A.CRT", TAMRIN_OPEN_READ, fileSize, handle) == BIOS_OK) {
            std::uint16_t count = 0;
            layer.zelMediaReadFile(header.data(), 512, 0, count);
            layer.zelMediaCloseFile(handle);
        }
    }
    layer.closeDevice();
}

// Runs the commands against simulated programmers and writes their answers as seeds.
void record(const std::string& folder) {
    const std::string sd = FuzzSupport::tempFolder() + "/sd";
    std::filesystem::create_directories(sd + "/CHARTS");
    FuzzSupport::writeFile(sd + "/CHARTS/A.CRT", std::string(1500, 'k'));
    std::vector<std::shared_ptr<usbsim::SimProgrammer>> programmers;
    usbsim::SimProgrammer::Options usb1;
    usb1.partNumber = "947";
    usb1.variant = 6;
    programmers.push_back(std::make_shared<usbsim::SimProgrammer>());
    programmers.push_back(std::make_shared<usbsim::SimProgrammer>(usb1));
    for (auto& p : programmers) p->setRecording(true);
    auto nand = usbsim::SimCartridge::nand(8388608, 131072, 2048, {3, 10});
    nand->writeFactoryTable(1);
    programmers[0]->insertCartridge(0, nand);
    programmers[0]->insertCartridge(1, usbsim::SimCartridge::nor(4194304, 0x89A2, 0));
    auto card = std::make_shared<usbsim::SimSdCard>();
    card->root = sd;
    programmers[0]->insertSd(3, card);
    programmers[1]->insertCartridge(0, usbsim::SimCartridge::nor(2097152, 0x89A2, 0, 2097152, 0x89A2, 0));
    std::filesystem::create_directories(folder);
    for (size_t i = 0; i < programmers.size(); ++i) {
        const auto plugged = pnp().plug(programmers[i]);
        programmers[i]->clearTransfers();
        drive(0);
        std::string seed;
        for (const auto& transfer : programmers[i]->transfers()) {
            seed += static_cast<char>(transfer.failed ? 1 : 0);
            seed += static_cast<char>(transfer.dataIn.size() & 0xFF);
            seed += static_cast<char>(transfer.dataIn.size() >> 8);
            seed.append(transfer.dataIn.begin(), transfer.dataIn.end());
        }
        FuzzSupport::writeFile(folder + "/programmer-" + std::to_string(i), seed);
        pnp().surpriseRemove(plugged.id);
        pnp().remove(plugged.id);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("STAVOLO_FUZZ_RECORD")) {
        record(folder);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzSupport::Input input(data, size);
    auto device = std::make_shared<usbsim::ScriptedDevice>();
    usbsim::Reply none;
    none.status = kwdm::USBD_STATUS_STALL_PID;
    device->setDefaultReply(none);
    while (input.left() > 0) {
        usbsim::Reply reply;
        reply.status = input.byte() & 1 ? kwdm::USBD_STATUS_STALL_PID : kwdm::USBD_STATUS_SUCCESS;
        const std::uint16_t length = input.u16();
        for (std::uint16_t i = 0; i < length && input.left() > 0; ++i) reply.data.push_back(input.byte());
        device->queueReply(reply);
    }
    const auto plugged = pnp().plug(device);
    if (plugged.startStatus == kwdm::STATUS_SUCCESS) drive(0);
    pnp().surpriseRemove(plugged.id);
    pnp().remove(plugged.id);
    return 0;
}
