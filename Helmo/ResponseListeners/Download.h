// The whole download and install chain of a product (seven answers): the browser's answer
// to the download command, progress notices for the clients, automatic installation after
// a download, the release of a chart before it is installed over (through the barrier),
// follow-up requests after an installation, and the self-update of the program.
// Created and registered by Root with the barrier (not owned); runs on the core library's
// delivery thread, which is also the only one that touches size and received.
#pragma once
#include <cstdint>

#include "Drovane/Responses.h"
#include "ResponseListeners/BaseResponseListener.h"

namespace ProductManagement {
class ResponseBarrier;
}

namespace ResponseListeners {

class Download : public BaseResponseListener {
public:
    explicit Download(ProductManagement::ResponseBarrier* barrier);
    void execute(Kavel::Event& event) override;

    void handleDownloadEvents(const Drovane::Responses::Download& answer);
    void handleTransportCardEvents(const Drovane::Responses::TransportCard& answer);
    void handleInstallInit(const Drovane::Responses::InstallInit& answer);
    // May start the self-update, after which the listener can be deleted at any moment:
    // static, so nothing after that touches the listener.
    static void handleInstall(const Drovane::Responses::Install& answer);

    // The status word of a failed download or transport card.
    static std::string failureWord(const std::string& errorCode);

private:
    void handleScheduled(const Drovane::Responses::ScheduleDownload& answer);
    void handleProgress(const Kavel::Event& event);
    static void startSelfUpdate(const Drovane::Responses::Install& answer);

    ProductManagement::ResponseBarrier* barrier_;
    std::uint64_t size_ = 0;
    std::uint64_t received_ = 0;
};

}  // namespace ResponseListeners
