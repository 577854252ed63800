// Test bed of the programmer's side: the real driver on the simulated bus, simulated
// programmers on chosen links, the command layer reaching them through the device-I/O
// stand-ins, and the process-wide log captured. Helpers to read what a programmer saw.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "kordox64/Kordox64.h"
#include "usbsim/KordoUsbSim.h"
#include "usbsim/SimProgrammer.h"
#include "win32/DeviceIo.h"

namespace TamrinTest {

using Bytes = std::vector<uint8_t>;
using Fault = usbsim::SimProgrammer::Fault;
using FaultKind = usbsim::SimProgrammer::Fault::Kind;

// The 10-byte request block the driver received, rebuilt from the setup packet.
inline Bytes blockOf(const usbsim::SetupPacket& s) {
    return {static_cast<uint8_t>(s.in() ? 1 : 0), 2, 0, 0, s.bRequest, 0,
            static_cast<uint8_t>(s.wValue), static_cast<uint8_t>(s.wValue >> 8),
            static_cast<uint8_t>(s.wIndex), static_cast<uint8_t>(s.wIndex >> 8)};
}

inline Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

class ProgrammerTest : public ::testing::Test {
protected:
    void SetUp() override { machine_ = std::make_unique<usbsim::ProgrammerMachine>(kordox64::DriverEntry); }
    void TearDown() override {
        for (auto h : held_) win32::deviceio::CloseHandle(h);
        held_.clear();
        machine_.reset();
    }

    std::shared_ptr<usbsim::SimProgrammer> plug(int instance,
                                                usbsim::SimProgrammer::Options options = {}) {
        auto p = std::make_shared<usbsim::SimProgrammer>(options);
        p->setRecording(true);
        EXPECT_TRUE(machine_->plug(instance, p)) << "link " << instance;
        return p;
    }

    // Another program's handle on link n.
    void holdLink(int n) {
        const std::string path = "\\\\.\\VEXA_KORDO2-" + std::to_string(n);
        auto h = win32::deviceio::CreateFileA(path.c_str(), win32::deviceio::GENERIC_WRITE, 0, nullptr,
                                              win32::deviceio::OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, win32::deviceio::INVALID_HANDLE_VALUE);
        held_.push_back(h);
    }

    // Vendor request codes a programmer saw, in order.
    static std::vector<int> codes(const usbsim::SimProgrammer& p) {
        std::vector<int> out;
        for (const auto& t : p.transfers())
            if (t.control) out.push_back(t.setup.bRequest);
        return out;
    }

    KordoTest::LogCapture log_;
    std::unique_ptr<usbsim::ProgrammerMachine> machine_;
    std::vector<win32::deviceio::HANDLE> held_;
};

}  // namespace TamrinTest
