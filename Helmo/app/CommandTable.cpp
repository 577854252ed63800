// Browser commands are named by their keyword (command()), client messages by their
// "mid", the program's own events by their class's type, core answers by their response
// class's tag.
#include "app/CommandTable.h"

#include "Drovane/Responses.h"
#include "RequestListeners/ApplySettings.h"
#include "RequestListeners/CancelOperation.h"
#include "RequestListeners/CardInfo.h"
#include "RequestListeners/CheckAvailableMaps.h"
#include "RequestListeners/ChecksumCard.h"
#include "RequestListeners/DealerAccountCleanup.h"
#include "RequestListeners/DeleteOldCharts.h"
#include "RequestListeners/DeveloperConfiguration.h"
#include "RequestListeners/Disable.h"
#include "RequestListeners/DownloadWeatherData.h"
#include "RequestListeners/EnumerateDevices.h"
#include "RequestListeners/EraseCard.h"
#include "RequestListeners/KordoOperationProgress.h"
#include "RequestListeners/Labels.h"
#include "RequestListeners/MapStatus.h"
#include "RequestListeners/Parameters.h"
#include "RequestListeners/Pause.h"
#include "RequestListeners/Program.h"
#include "RequestListeners/ProgramSD.h"
#include "RequestListeners/ReadFilesFromCard.h"
#include "RequestListeners/Redirect.h"
#include "RequestListeners/RegisterApplication.h"
#include "RequestListeners/RegisterChart.h"
#include "RequestListeners/RegisterDevice.h"
#include "RequestListeners/Remove.h"
#include "RequestListeners/RestoreApplePurchases.h"
#include "RequestListeners/Resume.h"
#include "RequestListeners/ScheduleDownload.h"
#include "RequestListeners/SynchronizeCMD.h"
#include "RequestListeners/TotalSpaceSD.h"
#include "RequestListeners/UnRegisterDevice.h"
#include "RequestListeners/VerifyCard.h"
#include "RequestListeners/VoucherOps.h"
#include "ResponseListeners/ApplySettings.h"
#include "ResponseListeners/CancelOperationResponse.h"
#include "ResponseListeners/CardFinalListeners.h"
#include "ResponseListeners/CardInitListeners.h"
#include "ResponseListeners/CardProgressListeners.h"
#include "ResponseListeners/CardQueryListeners.h"
#include "ResponseListeners/ClientReplies.h"
#include "ResponseListeners/CreateAccount.h"
#include "ResponseListeners/Disable.h"
#include "ResponseListeners/Download.h"
#include "ResponseListeners/Init.h"
#include "ResponseListeners/MapStatus.h"
#include "ResponseListeners/Move.h"
#include "ResponseListeners/MoveStatus.h"
#include "ResponseListeners/Parameters.h"
#include "ResponseListeners/ProgramSD.h"
#include "ResponseListeners/Redirect.h"
#include "ResponseListeners/RegisterApplicationResponse.h"
#include "ResponseListeners/RegisterDeviceResponse.h"
#include "ResponseListeners/Remove.h"
#include "ResponseListeners/RestoreSD.h"
#include "ResponseListeners/Resume.h"
#include "ResponseListeners/SynchronizeCMD.h"
#include "ResponseListeners/SynchronizeSD.h"
#include "ResponseListeners/SystemStatusListener.h"
#include "ResponseListeners/TotalSpaceSD.h"
#include "ResponseListeners/UnRegisterDeviceResponse.h"
#include "ResponseListeners/UnscheduleDownload.h"
#include "servers/ConnectionLost.h"
#include "servers/NoConnections.h"
#include "servers/OffLineWorkerHandler.h"
#include "servers/ResponseBarrier.h"
#include "servers/WebRequestNaming.h"

namespace CommandTable {

namespace {

// Row::create is a plain function pointer, so each maker needs this exact signature, even when it
// ignores the wiring as this one does. A lambda with captures would not convert to it; whatever a
// listener needs at construction has to travel through Wiring.
template <class L>
BaseEventListener* make(Wiring&) {
    // L needs a default constructor and BaseEventListener as an accessible base. Each call gives a
    // separate object: the two ScheduleDownload rows, for command("download") and
    // command("transportcard"), create two listeners, each bound to its own type. The caller takes
    // ownership, and Root deletes the object in shutdown.
    return new L();
}

// The first row's barrier; its worker thread starts in its constructor.
BaseEventListener* barrier(Wiring& wiring) {
    // Kept in the wiring because later rows need the same object. Root passes one Wiring through
    // its whole loop, so the pointer set here is still there when the Remove and Download rows are
    // made. A second barrier row would replace it for the rows that follow.
    wiring.barrier = new ProductManagement::ResponseBarrier();
    // The wiring only lends the pointer. Returning it makes Root bind the barrier like other
    // request listeners, to its two event types, and own it through the request listener set.
    return wiring.barrier;
}

// An answer listener that holds the products back behind the barrier.
template <class L>
BaseEventListener* behindBarrier(Wiring& wiring) {
    // Reads the barrier at the moment the row is made, so the barrier row has to come earlier;
    // before it the pointer is null and L would be built with null. Root's shutdown deletes
    // request listeners, the barrier among them, before response listeners, so the destructor of L
    // must not use the barrier.
    return new L(wiring.barrier);
}

// The context listener of the request listener in the row before.
template <class L, class RequestListener>
BaseEventListener* contextOf(Wiring& wiring) {
    // The cast is unchecked: the row just above must create exactly RequestListener. Root updates
    // previous only after create has returned, so here it still points to that row's listener. A
    // row put between make<Rq::Redirect> and contextOf<Rs::Redirect, Rq::Redirect> would make the
    // cast read a different class as Rq::Redirect, which is undefined behaviour. The map stays
    // inside the request listener, which is deleted first, so the destructor of L must not touch
    // it.
    return new L(&static_cast<RequestListener*>(wiring.previous)->getContextMap());
}

// Browser keywords and client message names can be the same word, and the table binds them
// separately: the bare "download" goes to the Pause row, while command("download") goes to
// ScheduleDownload. Leaving out this call in a new browser row would bind the listener to the
// client message name instead.
std::string command(const char* keyword) { return WebRequestNaming::commandEventType(keyword); }

}  // namespace

// Calling this creates no listener; it only builds a fresh vector of descriptions, and the objects
// appear when Root calls create on each row. The order is part of the contract: the barrier row
// stays ahead of the rows that use it, and a context row directly follows its request listener.
// Rows can otherwise name their types in any number, since Root loops over the list.
std::vector<Row> rows() {
    namespace Rq = RequestListeners;
    namespace Rs = ResponseListeners;
    namespace Answer = Drovane::Responses;
    using ProductManagement::OffLineWorkerHandler;
    using ProductManagement::ResponseBarrier;
    // Rows marked Request go through Root::addRequestListener once for each type. The
    // ApplySettings row has nine keywords, which gives one listener with nine bindings on the
    // event manager, and one deletion at the end because Root keeps listeners in a set.
    constexpr Binding Request = Binding::Request;
    // Rows marked Response are read twice by Root: first to bind the listener to each tag, then to
    // bind the client-work listener to the same tags. The seven tags of the Download row therefore
    // lead to fourteen addListener calls on the core library. A tag missing from its row would get
    // neither binding.
    constexpr Binding Response = Binding::Response;
    // Rows marked Context leave their type list empty because Root does not read it for them.
    // Their registry field is not consulted either: addContextListener enters the listener under
    // its name in every case.
    constexpr Binding Context = Binding::Context;
    // A row that gives no fourth value takes the default Registry::Entered. Only the barrier row
    // says Outside, so Root makes no registry entry for it, and other code reaches it through the
    // wiring pointer instead.
    return {
        {barrier, Request, {ProtocolMessages::ConnectionLost::TYPE, ResponseBarrier::CONFIRM_TYPE},
         Registry::Outside},
        {make<Rq::MapStatus>, Request, {command("mapstatus"), "checkupdates", "availprods"}},
        {make<Rq::Pause>, Request, {"download", command("pause")}},
        {make<Rq::ScheduleDownload>, Request, {command("download")}},
        {make<Rq::Resume>, Request, {command("resume")}},
        {make<Rq::ScheduleDownload>, Request, {command("transportcard")}},
        {make<Rq::RegisterApplication>, Request, {"register"}},
        {make<Rq::RegisterDevice>, Request, {"add_dev"}},
        {make<Rq::Remove>, Request, {command("remove")}},
        {make<Rq::Disable>, Request, {command("disable")}},
        {make<Rq::DeveloperConfiguration>, Request, {command("devconfig")}},
        {make<Rq::Parameters>, Request, {"param"}},
        {contextOf<Rs::Parameters, Rq::Parameters>, Context, {}},
        {make<Rq::SynchronizeCMD>, Request, {command("syncsd")}},
        {contextOf<Rs::SynchronizeCMD, Rq::SynchronizeCMD>, Context, {}},
        {make<Rq::Labels>, Request, {command("labels")}},
        {make<Rq::ProgramSD>, Request, {command("programsd")}},
        {contextOf<Rs::ProgramSD, Rq::ProgramSD>, Context, {}},
        {make<Rq::ApplySettings>, Request,
         {command("applysettings"), command("settings.html"), command("readsettings"),
          command("getfolders"), command("getdevices"), command("submitpath"),
          command("newaccount"), command("newfacebookaccount"), command("loginfbresult")}},
        {make<Rq::UnRegisterDevice>, Request, {command("unregisterdev")}},
        {make<Rq::Redirect>, Request,
         {command("idxredir"), command("accredir"), command("crtaccredir"),
          command("createfacebookredir"), command("forgotpwdredir"), command("settingsredir")}},
        {contextOf<Rs::Redirect, Rq::Redirect>, Context, {}},
        {make<OffLineWorkerHandler>, Request, {ProtocolMessages::NoConnections::TYPE}},
        {make<Rs::ApplySettings>, Response, {Answer::ApplySettings::getTag()}},
        {make<Rs::CreateAccount>, Response, {Answer::CreateAccount::getTag()}},
        {make<Rs::MapStatus>, Response, {Answer::MapStatus::getTag()}},
        {make<Rs::Resume>, Response, {Answer::Resume::getTag()}},
        {make<Rs::Disable>, Response, {Answer::ChartEnableDisable::getTag()}},
        {make<Rs::UnscheduleDownload>, Response, {Answer::UnscheduleDownload::getTag()}},
        {make<Rs::Init>, Response, {Answer::Init::getTag()}},
        {make<Rs::RegisterApplicationResponse>, Response, {Answer::RegisterApplication::getTag()}},
        {make<Rs::RegisterDeviceResponse>, Response, {Answer::RegisterDevice::getTag()}},
        {make<Rs::UnRegisterDeviceResponse>, Response, {Answer::UnRegisterDevice::getTag()}},
        {behindBarrier<Rs::Remove>, Response,
         {Answer::RemoveChart::getTag(), Answer::RemoveInitChart::getTag()}},
        {make<Rs::Move>, Response, {Answer::Move::getTag()}},
        {make<Rs::MoveStatus>, Response, {Answer::MoveStatus::getTag()}},
        {make<Rs::SynchronizeSD>, Response, {Answer::SyncSD::getTag()}},
        {make<Rq::TotalSpaceSD>, Request, {command("totalspacesd")}},
        {make<Rs::TotalSpaceSD>, Response, {Answer::TotalSpaceSD::getTag()}},
        {behindBarrier<Rs::Download>, Response,
         {Answer::ScheduleDownload::getTag(), Answer::Download::getTag(),
          Answer::DownloadInit::getTag(), Answer::DownloadProgress::getTag(),
          Answer::Install::getTag(), Answer::InstallInit::getTag(),
          Answer::TransportCard::getTag()}},
        {make<Rs::SystemStatusListener>, Response, {Answer::SystemStatus::getTag()}},
        {make<Rs::RestoreSD>, Response, {Answer::RestoreSD::getTag()}},
        {make<Rq::DownloadWeatherData>, Request, {"availweather"}},
        {make<Rs::DownloadWeatherData>, Response, {Answer::DownloadWeatherData::getTag()}},
        {make<Rq::RestoreApplePurchases>, Request, {"restore_apple_purchase"}},
        {make<Rs::RestoreApplePurchases>, Response, {Answer::RestoreApplePurchases::getTag()}},
        {make<Rq::VoucherOps>, Request, {"voucher_ops"}},
        {make<Rs::VoucherOpsResponse>, Response, {Answer::VoucherOps::getTag()}},
        {make<Rq::RegisterChart>, Request, {"register_chart"}},
        {make<Rs::RegisterChart>, Response, {Answer::RegisterChart::getTag()}},
        {make<Rq::DeleteOldCharts>, Request, {"delete_old_charts"}},
        {make<Rs::DeleteOldChartsResponse>, Response, {Answer::DeleteOldCharts::getTag()}},
        {make<Rq::KordoOperationProgress>, Request, {command("kordooperationprogress")}},
        {make<Rq::CancelOperation>, Request, {command("canceloperation")}},
        {make<Rs::CancelOperationResponse>, Response, {Answer::CancelOperation::getTag()}},
        {make<Rq::EnumerateDevices>, Request, {command("enumeratedevices")}},
        {make<Rs::EnumerateDevices>, Response, {Answer::EnumerateDevices::getTag()}},
        {make<Rq::CardInfo>, Request, {command("cardinfo")}},
        {make<Rs::CardInfo>, Response, {Answer::CardInfo::getTag()}},
        {make<Rq::EraseCard>, Request, {command("erasecard")}},
        {make<Rs::EraseCard>, Response, {Answer::EraseCard::getTag()}},
        {make<Rs::EraseCardInit>, Response, {Answer::EraseCardInit::getTag()}},
        {make<Rs::EraseCardProgress>, Response, {Answer::EraseCardProgress::getTag()}},
        {make<Rq::CheckAvailableMaps>, Request, {command("checkavailablemaps")}},
        {make<Rs::CheckAvailableMaps>, Response, {Answer::CheckAvailableMaps::getTag()}},
        {make<Rq::ChecksumCard>, Request, {command("checksumcard")}},
        {make<Rs::ChecksumCard>, Response, {Answer::ChecksumCard::getTag()}},
        {make<Rs::ChecksumCardInit>, Response, {Answer::ChecksumCardInit::getTag()}},
        {make<Rs::ChecksumCardProgress>, Response, {Answer::ChecksumCardProgress::getTag()}},
        {make<Rq::Program>, Request, {command("program")}},
        {make<Rs::Program>, Response, {Answer::WriteCard::getTag()}},
        {make<Rs::ProgramInit>, Response, {Answer::WriteCardInit::getTag()}},
        {make<Rs::ProgramProgress>, Response, {Answer::WriteCardProgress::getTag()}},
        {make<Rq::ReadFilesFromCard>, Request, {command("readfilesfromcard")}},
        {make<Rs::ReadFilesFromCard>, Response, {Answer::ReadFilesFromCard::getTag()}},
        {make<Rq::VerifyCard>, Request, {command("verifycard")}},
        {make<Rs::VerifyCard>, Response, {Answer::VerifyCard::getTag()}},
        {make<Rs::VerifyCardInit>, Response, {Answer::VerifyCardInit::getTag()}},
        {make<Rs::VerifyCardProgress>, Response, {Answer::VerifyCardProgress::getTag()}},
        {make<Rq::DealerAccountCleanup>, Request, {command("dealeraccountcleanup")}},
    };
}

}  // namespace CommandTable
