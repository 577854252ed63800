/*
 * Takes a product from the scheduled download to the finished install, as one listener for seven
 * answer types. execute picks the handler by the event's type; a successful Download or
 * TransportCard answer can submit an automatic install request, and InstallInit and Install
 * answers have their own handlers. The byte counters are shared by all downloads and start again
 * with each DownloadInit. An event the core library passes along has to be signalled or handed to
 * the barrier on every path. Products for an SD card get no progress notices, and their install
 * ends in a sync or restore request.
 */
#include "ResponseListeners/Download.h"

#include "Drovane/DrovaneContext.h"
#include "Drovane/Requests.h"
#include "Messages/JSONDownload.h"
#include "Pexo/Logger.h"
#include "RequestListeners/RequestRouting.h"
#include "ResponseListeners/ChartRelease.h"
#include "ResponseListeners/DownloadProgressNotify.h"
#include "ResponseListeners/InstallerThread.h"
#include "ResponseListeners/PendingRoutes.h"
#include "core/ApplicationContext.h"
#include "core/BackgroundProduct.h"
#include "servers/MessageBuilders.h"

namespace ResponseListeners {

namespace {
namespace Answers = Drovane::Responses;
using ProductInfo = Answers::MapStatus::ProductInfo;

const char* const CLASS = "Download";
// Compared with both the delivery and the delivery type of an answer.
const char* const CARD_PROGRAM = "card_program";
// Sent as the estimated time when there is none to give: at the start of a download, on a failure
// and after an install.
constexpr unsigned long NO_ESTIMATE = 999999;

Pexo::Logger& logger() { return Pexo::Logger::instance(); }

void updateError(const std::string& code, const Drovane::Error& error) {
    ApplicationContext::getInstance().getErrorHandler().updateError(code, error);
}

// Signals the core library's event of a Download answer however the handling ends.
struct SignalOnExit {
    // May be empty; signalCoreEvent then does nothing.
    Drovane::CoreEventPtr event;
    ~SignalOnExit() { signalCoreEvent(event); }
};

}  // namespace

Download::Download(ProductManagement::ResponseBarrier* barrier)
    : BaseResponseListener("DownloadResponse"), barrier_(barrier) {}

void Download::execute(Kavel::Event& event) {
    // A type that matches no branch is ignored, and a null from asResponse skips the handler.
    const std::string& type = event.getType();
    if (type == Answers::ScheduleDownload::getTag()) {
        if (const auto* answer = asResponse<Answers::ScheduleDownload>(event)) handleScheduled(*answer);
    } else if (type == Answers::DownloadInit::getTag() || type == Answers::DownloadProgress::getTag()) {
        // Gets the raw event because it serves two answer classes and does the cast itself.
        handleProgress(event);
    } else if (type == Answers::Download::getTag()) {
        if (const auto* answer = asResponse<Answers::Download>(event)) handleDownloadEvents(*answer);
    } else if (type == Answers::TransportCard::getTag()) {
        if (const auto* answer = asResponse<Answers::TransportCard>(event))
            handleTransportCardEvents(*answer);
    } else if (type == Answers::InstallInit::getTag()) {
        if (const auto* answer = asResponse<Answers::InstallInit>(event)) handleInstallInit(*answer);
    } else if (type == Answers::Install::getTag()) {
        if (const auto* answer = asResponse<Answers::Install>(event)) handleInstall(*answer);
    }
}

// Codes are compared exactly, and one that is not listed becomes "paused". For example,
// "md5_failure" gives "fileerror" and "comm_error" gives "networkerror".
std::string Download::failureWord(const std::string& errorCode) {
    if (errorCode == "comm_error") return "networkerror";
    if (errorCode == "directory_not_found" || errorCode == "file_not_found" ||
        errorCode == "md5_failure" || errorCode == "no left space")
        return "fileerror";
    return "paused";
}

void Download::handleScheduled(const Answers::ScheduleDownload& answer) {
    // Done before the route lookup, so the error state is current even when no browser waits for
    // this answer.
    updateError(answer.getCodeName(), answer.getError());
    Kavel::EventIdentifier browser(0);
    if (!takeWebRequest(answer.getID().getValue(), browser)) {
        logger().log(3, logTag(CLASS), "Download paused by an external application, not by WEB");
        return;
    }
    const std::string text = Messages::JSONDownload(answer).serialize();
    logger().log(1, logTag(CLASS), "Map Status Response: jsonp = " + text);
    answerBrowser(text, browser);
}

void Download::handleProgress(const Kavel::Event& event) {
    std::string code;
    std::string status;
    unsigned long transferRate = 0;
    unsigned long estimatedTime = NO_ESTIMATE;
    std::string delivery;
    if (const auto* init = asResponse<Answers::DownloadInit>(event)) {
        updateError(init->getCodeName(), init->getError());
        // A new download starts the count again; without this the bytes of the previous one would
        // be added to its percentage.
        received_ = 0;
        size_ = init->getProductSize();
        code = init->getCodeName();
        status = init->getStatus();
        delivery = init->getDelivery();
    } else if (const auto* progress = asResponse<Answers::DownloadProgress>(event)) {
        updateError(progress->getCodeName(), progress->getError());
        // Each progress answer is taken as an increment, so the total builds up over the answers
        // since the last DownloadInit.
        received_ += progress->getBytes();
        code = progress->getCodeName();
        transferRate = progress->getTransferRate();
        estimatedTime = progress->getETA();
        status = progress->getStatus();
        delivery = progress->getDelivery();
    } else {
        return;
    }
    // Multiplying first matters in integer arithmetic: with size 2000 and 500 received, 500 * 100
    // / 2000 gives 25, while 500 / 2000 alone would give 0. A size of 0 counts as 100 percent and
    // avoids a division by zero.
    const int percent = size_ == 0 ? 100 : static_cast<int>(received_ * 100 / size_);
    // A product that goes to an SD card is not announced to client applications.
    if (delivery == CARD_PROGRAM) return;
    // A DownloadInit arrives here with 0 received, so a product of known size is announced at 0
    // percent, with rate 0 and NO_ESTIMATE.
    broadcast(DownloadProgressNotify(code, status, percent, transferRate, estimatedTime));
}

void Download::handleDownloadEvents(const Answers::Download& answer) {
    // Has to be a named local: it signals when the function returns, after the failure notice or
    // the install request. An unnamed temporary would signal at the end of this statement.
    const SignalOnExit signal{answer.getEvent()};
    const std::string& code = answer.getCodeName();
    const Drovane::Error& error = answer.getError();
    updateError(code, error);
    if (!error.isSuccess()) {
        const std::string word = failureWord(error.getCode());
        logger().log(4, logTag(CLASS, "handleDownloadEvents"),
                     "Download interrupted ('" + error.getCode() + "'). Notifying error status " +
                         word + ".");
        // Clients get the failure word in the status field, with percentage and rate reset to 0.
        if (answer.getDelivery() != CARD_PROGRAM)
            broadcast(DownloadProgressNotify(code, word, 0, 0, NO_ESTIMATE));
        return;
    }
    // A product for an SD card is installed here only when it is programmed the simple way.
    if (answer.getDeliveryType() != CARD_PROGRAM || answer.getProgramType() == "simple") {
        logger().log(4, logTag(CLASS, "handleDownloadEvents"),
                     "Download successful: starting automatic install");
        // The request carries the identifier from the answer, so the install concerns the product
        // just downloaded.
        Drovane::Requests::Install install;
        install.setProductIdentifier(answer.getProductIdentifier());
        install.setAutomatic(true);
        RequestListeners::submit(install);
    }
}

// Works like handleDownloadEvents, with two differences: there is no core event to signal, and
// success leads to an install whatever the delivery type is.
void Download::handleTransportCardEvents(const Answers::TransportCard& answer) {
    const std::string& code = answer.getCodeName();
    const Drovane::Error& error = answer.getError();
    updateError(code, error);
    if (!error.isSuccess()) {
        const std::string word = failureWord(error.getCode());
        logger().log(4, logTag(CLASS, "handleTransportCardEvents"),
                     "Transport card not downloaded ('" + error.getCode() +
                         "'). Notifying error status " + word + ".");
        if (answer.getDelivery() != CARD_PROGRAM)
            broadcast(DownloadProgressNotify(code, word, 0, 0, NO_ESTIMATE));
        return;
    }
    logger().log(4, logTag(CLASS, "handleTransportCardEvents"),
                 "Transport card successfully downloaded: starting automatic install");
    Drovane::Requests::Install install;
    install.setProductIdentifier(answer.getProductIdentifier());
    install.setAutomatic(true);
    RequestListeners::submit(install);
}

void Download::handleInstallInit(const Answers::InstallInit& answer) {
    updateError(answer.getCodeName(), answer.getError());
    // Only a chart that replaces an installed one can still be open in a client, so only then is
    // the release left to the barrier. First installations, other product types and SD-card
    // products go straight to the signal below.
    if (!answer.isFirstInstallation() && answer.getProductType() == ProductInfo::TYPE_CHART &&
        answer.getDelivery() != CARD_PROGRAM) {
        logger().log(3, logTag(CLASS, "handleInstallInit"), "InstallInit  " + answer.getCodeName());
        releaseThroughBarrier(barrier_, answer.getReleaseEvent(), answer.getCodeName(),
                              answer.getPath(), ProductInfo::TYPE_CHART);
        return;
    }
    signalCoreEvent(answer.getReleaseEvent());
}

void Download::handleInstall(const Answers::Install& answer) {
    const std::string tag = logTag(CLASS, "handleInstall");
    const std::string& code = answer.getCodeName();
    const std::string& type = answer.getProductType();
    const bool success = answer.getError().isSuccess();
    logger().log(3, tag, "Install  " + code);
    updateError(code, answer.getError());
    if (answer.getDelivery() != CARD_PROGRAM)
        broadcast(DownloadProgressNotify(code, "ready", 100, 0, NO_ESTIMATE));

    // The product type selects one follow-up. A failed updater does nothing here, and a failed
    // ordinary product is not announced.
    if (type == ProductInfo::TYPE_UPDATER) {
        if (success) startSelfUpdate(answer);
    } else if (type == ProductInfo::TYPE_APP_UPDATER) {
        logger().log(4, tag, "Notify new Application Setup " + code);
        // Submitted whether or not the install succeeded.
        RequestListeners::submit(Drovane::Requests::LocalChartsStatus());
    } else if (success) {
        logger().log(4, tag, "No updaters to manage found");
        broadcast(MessageBuilders::AvailableProductNotify(code, "", type, answer.getPath()));
        // A full or lite background also replaces the background product that Init stored in the
        // application context.
        if (type == ProductInfo::TYPE_BACKGROUND_FULL || type == ProductInfo::TYPE_BACKGROUND_LITE)
            ApplicationContext::getInstance().setBackgroundProduct(
                BackgroundProduct(code, type, answer.getPath()));
    }

    // Checked apart from the type branches above, so an SD-card product can get both follow-ups:
    // the announcement and then the sync.
    if (answer.getDelivery() == CARD_PROGRAM) {
        if (success) {
            logger().log(4, tag, "SD successfully programmed: starting automatic Sync SD");
            Drovane::Requests::SyncSD sync;
            sync.setProductIdentifier(answer.getProductIdentifier());
            RequestListeners::submit(sync);
        } else {
            logger().log(4, tag, "Errors during SD program: starting automatic SD Recovery");
            // A failed install may leave the card half written, so the restore is submitted with
            // high priority.
            Drovane::Requests::RestoreSD restore;
            restore.setProductIdentifier(answer.getProductIdentifier());
            restore.setHighPriority(true);
            RequestListeners::submit(restore);
        }
    }
}

// The installer is run only when it is the downloaded file in the core library's download
// folder: the path comes from an answer and the program runs it with the service's rights.
void Download::startSelfUpdate(const Answers::Install& answer) {
    const std::string tag = logTag(CLASS, "handleInstall");
    // Filled inside its own block, so the access to the core settings ends before the file checks,
    // the broadcast and the launch.
    std::string downloadFolder;
    {
        Drovane::DrovaneContext& core = Drovane::DrovaneContext::instance();
        Drovane::DrovaneContext::Access access(core);
        downloadFolder = core.getSettings().getDownloadChartPath();
    }
    std::string reason;
    // A refusal leaves only a log entry with the reason; clients are not told of an update.
    if (!InstallerThread::isDownloadedInstaller(answer.getPath(), downloadFolder, reason)) {
        logger().log(6, tag, "Self-update refused for " + answer.getCodeName() + ": " + reason);
        return;
    }
    logger().log(4, tag, "Installing new Stavolo  " + answer.getCodeName());
    const std::string message =
        ApplicationContext::getInstance().getConfiguration().getString("auto_updating");
    broadcast(MessageBuilders::InfoMessageNotify("autoupdating", message, ""));
    // Comes last because the new thread shuts Root down, and with it the means to notify clients.
    InstallerThread::launch(InstallerThread::makeCommandLine(answer.getPath()));
}

}  // namespace ResponseListeners
