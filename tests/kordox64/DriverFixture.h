// Test fixture: the programmer's driver loaded by the simulated PnP manager,
// one scripted USB device plugged in, and user-mode access through the
// device-I/O stand-ins. Every test ends with nothing left in the pool.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kordox64/KordoIoctl.h"
#include "kordox64/Kordox64.h"
#include "usbsim/ScriptedDevice.h"
#include "usbsim/SimBus.h"
#include "usbsim/SimPnpManager.h"
#include "usbsim/SimPowerManager.h"
#include "wdm/Kernel.h"
#include "win32/DeviceIo.h"

namespace kordotest {

namespace dio = win32::deviceio;
using Bytes = std::vector<uint8_t>;

struct IoResult {
  bool ok;
  uint32_t bytes;
  int32_t status;  // STATUS_SUCCESS when ok
};

inline std::string linkPath(int n) { return "\\\\.\\VEXA_KORDO2-" + std::to_string(n); }

inline dio::HANDLE openLink(int n) {
  return dio::CreateFileA(linkPath(n).c_str(), dio::GENERIC_READ | dio::GENERIC_WRITE,
                          dio::FILE_SHARE_READ | dio::FILE_SHARE_WRITE, nullptr, dio::OPEN_EXISTING,
                          dio::FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One device-control call; out is resized by the caller to the output length.
inline IoResult ioctl(dio::HANDLE h, uint32_t code, const Bytes& in, Bytes& out) {
  dio::DWORD returned = 0;
  Bytes input = in;
  bool ok = dio::DeviceIoControl(h, code, input.empty() ? nullptr : input.data(), static_cast<dio::DWORD>(input.size()),
                                 out.empty() ? nullptr : out.data(), static_cast<dio::DWORD>(out.size()), &returned,
                                 nullptr) != 0;
  return IoResult{ok, returned, ok ? 0 : dio::GetLastNtStatus()};
}

inline IoResult ioctl(dio::HANDLE h, uint32_t code, const Bytes& in = {}) {
  Bytes none;
  return ioctl(h, code, in, none);
}

inline Bytes pipeInput(uint32_t pipe) {
  Bytes b(4);
  kordox64::BulkTransferControl{pipe}.encode(b.data());
  return b;
}

inline uint32_t readU32(dio::HANDLE h, uint32_t code) {
  Bytes out(4);
  IoResult r = ioctl(h, code, {}, out);
  EXPECT_TRUE(r.ok);
  return kordox64::ReadU32(out.data());
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    poolBase_ = kwdm::Pool::outstanding();
    kwdm::WaitClock::setDivisor(1000);  // the 5 s request wait takes 5 ms
    kwdm::Memory::resetWritesThroughReadLock();
    bus_ = std::make_unique<usbsim::SimBus>();
    pnp_ = std::make_unique<usbsim::SimPnpManager>(*bus_);
    ASSERT_EQ(pnp_->loadDriver(kordox64::DriverEntry), kwdm::STATUS_SUCCESS);
  }

  void TearDown() override {
    for (dio::HANDLE h : handles_) dio::CloseHandle(h);
    handles_.clear();
    pnp_.reset();
    bus_.reset();
    kwdm::PowerManager::drain();
    kwdm::PowerManager::clear();
    kwdm::Pool::clearFault();
    kwdm::WaitClock::setDivisor(1);
    EXPECT_EQ(kwdm::Pool::outstanding(), poolBase_) << "pool blocks left behind";
    if (kwdm::Pool::outstanding() != poolBase_) kwdm::Pool::dump();
  }

  // Plugs a scripted device; returns its PnP id.
  int plug(std::shared_ptr<usbsim::ScriptedDevice> device, kwdm::NTSTATUS expectStart = kwdm::STATUS_SUCCESS) {
    usbsim::SimPnpManager::Plugged p = pnp_->plug(std::move(device));
    EXPECT_EQ(p.addStatus, kwdm::STATUS_SUCCESS);
    EXPECT_EQ(p.startStatus, expectStart);
    return p.id;
  }

  // Opens a link and closes it at the end of the test.
  dio::HANDLE open(int n) {
    dio::HANDLE h = openLink(n);
    if (h != dio::INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }

  void close(dio::HANDLE h) {
    for (auto it = handles_.begin(); it != handles_.end(); ++it) {
      if (*it == h) {
        handles_.erase(it);
        break;
      }
    }
    dio::CloseHandle(h);
  }

  // A bulk read that the device holds unanswered, on a thread of its own; joined at the
  // latest when it goes out of scope, so that an early ASSERT return does not abandon it.
  class HeldRead {
   public:
    HeldRead(std::thread reader, bool pending) : reader_(std::move(reader)), pending_(pending) {}
    HeldRead(HeldRead&&) = default;
    HeldRead& operator=(HeldRead&&) = delete;
    ~HeldRead() { join(); }
    // Whether the read reached the bus and waited there.
    bool pending() const { return pending_; }
    void join() {
      if (reader_.joinable()) reader_.join();
    }

   private:
    std::thread reader_;
    bool pending_;
  };

  // Starts a 64-byte bulk read on pipe 0 of h that device holds unanswered and returns once
  // it waits in the bus (callers ASSERT_TRUE(pending())); result holds its outcome once
  // joined. The wait clock runs at its slowest, so the driver's own 5-second limit lies far
  // beyond anything the caller does before it looks: a held read that is gone from the bus
  // at once was ended by the caller's request, not by that limit.
  HeldRead startHeldBulkRead(usbsim::ScriptedDevice& device, dio::HANDLE h, IoResult& result) {
    kwdm::WaitClock::setDivisor(1);
    usbsim::Reply held;
    held.completion = usbsim::Completion::Never;
    device.queueReply(held);
    std::thread reader([h, &result] {
      Bytes in(64);
      result = ioctl(h, kordox64::IOCTL_EZUSB_BULK_READ, pipeInput(0), in);
    });
    const bool pending = bus_->waitForPending(1);
    return HeldRead(std::move(reader), pending);
  }

  size_t poolBase_ = 0;
  std::unique_ptr<usbsim::SimBus> bus_;
  std::unique_ptr<usbsim::SimPnpManager> pnp_;
  std::vector<dio::HANDLE> handles_;
};

// A plugged, started device with one handle open on link 0.
class OpenDeviceTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    device_ = std::make_shared<usbsim::ScriptedDevice>();
    id_ = plug(device_);
    h_ = open(0);
    ASSERT_NE(h_, dio::INVALID_HANDLE_VALUE);
    device_->clearSeen();
  }
  std::shared_ptr<usbsim::ScriptedDevice> device_;
  int id_ = -1;
  dio::HANDLE h_ = nullptr;
};

}  // namespace kordotest
