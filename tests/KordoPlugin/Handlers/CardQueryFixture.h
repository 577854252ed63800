// The card reader's read files and card information: their requests and answers as lines,
// and a cancel sent while a run is held in the open of a card file.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "HandlerFixture.h"
#include "HeldOpen.h"

namespace KordoTest {

using Lines = std::vector<std::string>;

class ReadCard : public CardFixture {
protected:
    Drovane::Requests::ReadFilesFromCard readRequest(
        const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>>& entries) {
        Drovane::Files2Read list;
        list.setDevice(card_);
        for (const auto& e : entries) list.addFile(std::get<0>(e), std::get<1>(e), std::get<2>(e));
        Drovane::Requests::ReadFilesFromCard request;
        request.setOperationCode("op1");
        request.setFiles2Read(list);
        return request;
    }
    Drovane::Requests::CardInfo infoRequest() {
        Drovane::Requests::CardInfo request;
        request.setOperationCode("op1");
        request.setDevice(card_);
        return request;
    }
    static Lines answer(const Drovane::FilesRead& read) {
        Lines lines;
        for (const auto& file : read.getFiles()) lines.push_back(file.getPath() + "=" + file.getContent());
        return lines;
    }
    static Lines answer(const Drovane::FileInformationList& files) {
        Lines lines;
        for (const auto& file : files) lines.push_back(file.getPath() + "=" + file.getSize());
        return lines;
    }

    // Starts the operation while the kernel holds its open of the card file "held": the
    // run stays busy until the test lets the open through. Cancels from another thread
    // meanwhile, and releases the open only once the cancel waits for the run.
    Lines cancelWhileRunning(KordoPlugin::OperationCode code, Kavel::Event& request) {
        TestSupport::HeldOpen held(card_ + "/held");
        if (!held.ok()) return {"the open of " + card_ + "/held is not held"};
        start(code, request);
        held.waitUntilHeld();
        std::thread canceller([this] { device_->cancelOperation(); });
        for (int i = 0; i < 6000 && !log_->contains("Waiting for the thread to complete"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(log_->contains("Waiting for the thread to complete"));
        held.release();
        canceller.join();
        waitUntilReady();
        return recorder_.lines();
    }
};

}  // namespace KordoTest
