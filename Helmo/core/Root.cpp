/*
 * Runs the whole life of the service, from the choice of its two local ports to the deletion of
 * its listeners. start() sets up the configuration, binds the listeners, submits the first
 * requests to the core library and starts the servers, then blocks until stop() or execute()
 * signals. Browser commands and client messages reach the request listeners through eventManager_,
 * while the core library hands its answers to the response listeners by tag. The sets filled while
 * binding own the listeners, and shutdown() deletes them only after the servers have stopped and
 * the listeners are unbound.
 */
#include "core/Root.h"

#include <algorithm>
#include <cstdio>

#include "Drovane/Drovane.h"
#include "Drovane/Requests.h"
#include "Drovane/Root.h"
#include "Drovane/DrovaneSettings.h"
#include "Gondal/Converter.h"
#include "Pexo/Logger.h"
#include "Ruvel/SecretMask.h"
#include "Ruvel/WebServer/WebServer.h"
#include "RequestListeners/ApplySettings.h"
#include "RequestListeners/BaseEventListener.h"
#include "RequestListeners/DeveloperConfiguration.h"
#include "RequestListeners/Labels.h"
#include "RequestListeners/CancelOperation.h"
#include "RequestListeners/CardInfo.h"
#include "RequestListeners/CheckAvailableMaps.h"
#include "RequestListeners/ChecksumCard.h"
#include "RequestListeners/DealerAccountCleanup.h"
#include "RequestListeners/EnumerateDevices.h"
#include "RequestListeners/EraseCard.h"
#include "RequestListeners/KordoOperationProgress.h"
#include "RequestListeners/Program.h"
#include "RequestListeners/ReadFilesFromCard.h"
#include "RequestListeners/VerifyCard.h"
#include "RequestListeners/Disable.h"
#include "RequestListeners/MapStatus.h"
#include "RequestListeners/Pause.h"
#include "RequestListeners/ProgramSD.h"
#include "RequestListeners/Remove.h"
#include "RequestListeners/Resume.h"
#include "RequestListeners/ScheduleDownload.h"
#include "RequestListeners/SynchronizeCMD.h"
#include "RequestListeners/TotalSpaceSD.h"
#include "RequestListeners/DeleteOldCharts.h"
#include "RequestListeners/DownloadWeatherData.h"
#include "RequestListeners/Parameters.h"
#include "RequestListeners/Redirect.h"
#include "RequestListeners/RegisterApplication.h"
#include "RequestListeners/RegisterChart.h"
#include "RequestListeners/RegisterDevice.h"
#include "RequestListeners/RestoreApplePurchases.h"
#include "RequestListeners/UnRegisterDevice.h"
#include "RequestListeners/VoucherOps.h"
#include "ResponseListeners/CancelOperationResponse.h"
#include "ResponseListeners/CardFinalListeners.h"
#include "ResponseListeners/CardInitListeners.h"
#include "ResponseListeners/CardProgressListeners.h"
#include "ResponseListeners/CardQueryListeners.h"
#include "ResponseListeners/Disable.h"
#include "ResponseListeners/Download.h"
#include "ResponseListeners/Init.h"
#include "ResponseListeners/MapStatus.h"
#include "ResponseListeners/Move.h"
#include "ResponseListeners/MoveStatus.h"
#include "ResponseListeners/ProgramSD.h"
#include "ResponseListeners/Remove.h"
#include "ResponseListeners/RestoreSD.h"
#include "ResponseListeners/Resume.h"
#include "ResponseListeners/SynchronizeCMD.h"
#include "ResponseListeners/SynchronizeSD.h"
#include "ResponseListeners/SystemStatusListener.h"
#include "ResponseListeners/TotalSpaceSD.h"
#include "ResponseListeners/UnscheduleDownload.h"
#include "ResponseListeners/ApplySettings.h"
#include "ResponseListeners/ClientReplies.h"
#include "ResponseListeners/CreateAccount.h"
#include "ResponseListeners/Parameters.h"
#include "ResponseListeners/Redirect.h"
#include "ResponseListeners/RegisterApplicationResponse.h"
#include "ResponseListeners/RegisterDeviceResponse.h"
#include "ResponseListeners/UnRegisterDeviceResponse.h"
#include "servers/ConnectionLost.h"
#include "servers/NoConnections.h"
#include "servers/OffLineWorkerHandler.h"
#include "servers/ResponseBarrier.h"
#include "core/ApplicationContext.h"
#include "core/HelmoSystemInfoWin.h"
#include "servers/ServerCommunicator.h"
#include "servers/WebResponseEvent.h"
#include "servers/WebServerEventHandler.h"
#include "platform/Exception.h"
#include "platform/FileUtils.h"
#include "platform/StringUtils.h"
#include "src/Net/PortScanner.h"

namespace {

const char* const kTag = "Orvik::DrovaneAppl::Root::";

std::string tag(const char* operation) { return std::string(kTag) + operation; }

Pexo::Logger& logger() { return Pexo::Logger::instance(); }

// Zero is refused because configure() uses it for a port not chosen yet, and values above 65535
// because the cast to unsigned short would wrap, turning 65536 into 0.
bool isUsablePort(int port) { return port > 0 && port <= 65535; }

}  // namespace

// browserCommand("pause") gives "NEW_REQUEST.pause", the form of the event types that
// registerListeners() writes out as literals, so a new prefix has to be changed in both places.
std::string browserCommand(const std::string& keyword) { return "NEW_REQUEST." + keyword; }

// Only builds and publishes the objects. Choosing ports, binding listeners and starting the
// servers wait for start(), which also assigns webServer_.
Root::Root()
    : Kavel::EventListener("DrovaneAppl_Root"),
      applicationServer_(nullptr),
      systemInfo_(&HelmoSystemInfoWin::processInstance()) {
    logger().log(1, tag("Root"), "******* Drovane Root creation *******");
    applicationServer_ = new Tessan::Server_T<Tessan::TCPAcceptor>();
    // Built on the application server, so that one has to exist first; the destructor deletes the
    // two in the reverse order.
    communicator_ = new ServerCommunicator(&eventManager_, applicationServer_);
    webHandler_ = new WebServerEventHandler(Ruvel::WebServer::WebServer::getInstance());
    ApplicationContext& context = ApplicationContext::getInstance();
    // The context is handed plain pointers to objects that this Root owns, so the destructor has
    // to take them back before they dangle.
    context.setCommunicator(communicator_);
    context.setRoot(this);
}

Root::~Root() {
    // Has to come first, since the teardown still uses the handler, the communicator and the
    // application server deleted below. If shutdown() has already run, this call finds its flag
    // set and returns.
    shutdown();
    ApplicationContext& context = ApplicationContext::getInstance();
    // Cleared only while the context still names this object, so that the registration of another
    // Root is left alone.
    if (context.getRoot() == this) context.setRoot(nullptr);
    if (context.getCommunicator() == communicator_) context.setCommunicator(nullptr);
    // After shutdown has stopped the servers that call them; the communicator before the
    // server it is registered with.
    delete webHandler_;
    delete communicator_;
    delete applicationServer_;
}

// Returns only after stopEvent_ has been signalled, or leaves by exception when a server cannot
// listen. By then the updater is started and the core library has its first requests, so a failed
// start needs shutdown() too, directly or through the destructor.
void Root::start() {
    logger().log(3, tag("start"),
                 "Drovane Service START ***********************************************");
    ApplicationContext& context = ApplicationContext::getInstance();
    Configuration& configuration = context.getConfiguration();
    // Fetched before configure(), which passes the port and the document root on only if
    // webServer_ is set.
    webServer_ = Ruvel::WebServer::WebServer::getInstance();
    // init() reads the system info back from the configuration, and configure() reads its values,
    // so this call and build() precede both.
    configuration.setSystemInfo(systemInfo_);
    configuration.build();
    configure();
    // Bound before the web server starts, so that web response events have their receiver by the
    // time a first request can come in.
    eventManager_.addEventListener(WebResponseEvent::TYPE, webHandler_);
    webHandler_->setEventManager(&eventManager_);
    // Binding precedes init(), which submits requests to the core library: an answer delivered
    // before its tag is bound would reach none of these listeners.
    registerListeners();
    init();
    updater_.start();
    webServer_->start();
    // A port lost since the scan fails the start here instead of leaving a dead server.
    if (!webServer_->waitListening()) {
        throw Exceptions::StartupFailure("Web server could not listen", __FILE__, __func__, __LINE__);
    }
    // Listening here, not on the acceptor's thread, so a lost port fails the start.
    applicationServer_->getAcceptor().listen();
    applicationServer_->start();
    // The servers and the updater go on working while this thread waits. Leaving the wait does not
    // stop them; that is the work of shutdown().
    stopEvent_.wait();
    logger().log(3, tag("start"),
                 "Drovane Application EXITING ************************************* ");
}

// Settles the ports in two passes. A stored port is kept if it is usable and still free, so the
// addresses tend to stay the same from start to start; a port still at 0 after that is searched
// for from a base port. It has to run before the servers start, because it hands them their
// options.
void Root::configure() {
    const std::string configureTag = tag("configure");
    ApplicationContext& context = ApplicationContext::getInstance();
    Configuration& configuration = context.getConfiguration();
    PersistentConfiguration& persistent = configuration.getPersistentConfiguration();
    const std::string loopback = makeLoopbackAddress();

    Net::PortScanner scanner;
    unsigned short webPort = 0;
    unsigned short appPort = 0;
    // The stored number is only a candidate: 0, 70000 or a port in use leaves webPort at 0, which
    // sends it to the search below.
    int stored = persistent.getWebPort();
    if (isUsablePort(stored) &&
        scanner.isPortFree(Gondal::SocketAddress(loopback, static_cast<unsigned short>(stored)))) {
        webPort = static_cast<unsigned short>(stored);
    }
    stored = persistent.getAppPort();
    // Two servers cannot share one port, even when the file says so.
    if (isUsablePort(stored) && stored != webPort &&
        scanner.isPortFree(Gondal::SocketAddress(loopback, static_cast<unsigned short>(stored)))) {
        appPort = static_cast<unsigned short>(stored);
    }

    // atoi gives 0 for empty or non-numeric text and isUsablePort() refuses 0, so a missing
    // setting takes the same way to the default as one out of range.
    int base = std::atoi(configuration.getValue("ApplServer", "listening_port").c_str());
    if (!isUsablePort(base)) {
        logger().log(5, configureTag, "Invalid ApplServer listening_port, using the default");
        base = std::atoi(systemInfo_->getAppPortDefault().c_str());
    }
    int range = std::atoi(configuration.getValue("ApplServer", "range").c_str());
    // Keeps the casts to unsigned short below from changing the value: -1 becomes 0 instead of
    // 65535, and 70000 becomes 65535 instead of 4464.
    range = std::clamp(range, 0, 65535);
    const Gondal::SocketAddress baseAddress(loopback, static_cast<unsigned short>(base));
    if (webPort == 0) {
        // Neither server is listening yet, so a probe cannot notice a port that has merely been
        // chosen. An application port kept from the file is therefore named to the scanner; 0
        // stands for one not chosen yet.
        scanner.setReservedPorts(appPort, webPort);
        // The scan's result is used as an offset from the base: a base of 8100 and a result of 3
        // give port 8103.
        webPort = static_cast<unsigned short>(
            base + scanner.detectFreePort(baseAddress, static_cast<unsigned short>(range)));
    }
    if (appPort == 0) {
        // webPort is settled by now, whichever pass chose it, and this time it is the one to keep
        // out of the scan. Without the reservation both searches start from the same base and
        // could end on the same port.
        scanner.setReservedPorts(appPort, webPort);
        appPort = static_cast<unsigned short>(
            base + scanner.detectFreePort(baseAddress, static_cast<unsigned short>(range)));
    }
    logger().log(1, configureTag, "Port Detection Complete");

    std::string documentRoot = configuration.getDocumentRoot();
    // The web server refuses to start without its document root.
    if (!documentRoot.empty() && !isDirectory(documentRoot)) createDirectory(documentRoot);
    if (webServer_) {
        webServer_->setOption("listening_ports", toString(webPort));
        webServer_->setOption("document_root", documentRoot);
    }
    // Stored so that the next start tries this port first; the application port is stored below
    // for the same reason.
    persistent.setWebPort(webPort);
    // The system info's period replaces the stored one at each start. It goes in as text and is
    // read back below as a number, so this line has to stay ahead of setPeriod().
    persistent.setUpdaterPeriod(systemInfo_->getUpdaterPeriod());
    logger().log(3, configureTag, "Starting web server on port " + toString(webPort));
    applicationServer_->setOption("listening_address", loopback);
    applicationServer_->setOption("listening_port", toString(appPort));
    logger().log(3, configureTag, "Starting application server on port " + toString(appPort));
    persistent.setAppPort(appPort);
    // A negative period is raised to 0 before the cast, which would otherwise turn -1 into
    // 4294967295.
    updater_.setPeriod(static_cast<std::uint32_t>(std::max(0, persistent.getUpdaterPeriod())));
    updater_.setTickCount(0);
    // Placed after the last setter, so that one save covers both ports and the period.
    configuration.save();
}

// Makes the listener findable by its name and notes that name, so that shutdown() can erase the
// entries made here before the objects behind them are deleted.
void Root::enterInRegistry(Kavel::EventListener* listener) {
    ApplicationContext::getInstance().getListenerRegistry().set(listener->getName(), listener);
    registeredNames_.insert(listener->getName());
}

// Creates a listener, enters it in the registry and binds it to each given event type. L needs a
// default constructor. Pass at least one type: addRequestListener() is what puts the object in
// requestListeners_, and shutdown() deletes only what the sets hold. The returned pointer is for
// wiring up other listeners and must not be deleted by the caller.
template <class L>
L* Root::requestRow(std::initializer_list<const char*> types) {
    L* listener = new L();
    enterInRegistry(listener);
    for (const char* type : types) addRequestListener(type, listener);
    return listener;
}

// The counterpart of requestRow() for answers of the core library: the keys are response tags
// instead of event types. A listener whose constructor takes arguments cannot be made here, which
// is why rows 34 and 40 repeat these steps by hand.
template <class L>
L* Root::responseRow(std::initializer_list<std::string> tags) {
    L* listener = new L();
    enterInRegistry(listener);
    for (const std::string& responseTag : tags) addResponseListener(responseTag, listener);
    return listener;
}

// One row per listener, in this order; later rows are added as their listeners exist.
// Browser commands are bound as browserCommand(keyword), client messages by their "mid",
// core answers by their response class's tag.
void Root::registerListeners() {
    //  1 ProductManagement::ResponseBarrier: "INTR_ConnectionLost", "release_prod_confirm"
    //  2 RequestListeners::MapStatus: mapstatus; "checkupdates"; "availprods"
    //  3 RequestListeners::Pause: "download"; pause
    //  4 RequestListeners::ScheduleDownload: download
    //  5 RequestListeners::Resume: resume
    //  6 RequestListeners::ScheduleDownload (second instance): transportcard
    //  7 RequestListeners::RegisterApplication: "register"
    //  8 RequestListeners::RegisterDevice: "add_dev"
    //  9 RequestListeners::Remove: remove
    // 10 RequestListeners::Disable: disable
    // 11 RequestListeners::DeveloperConfiguration: devconfig
    // 12 RequestListeners::Parameters: "param"
    // 13 ResponseListeners::Parameters: context listener
    // 14 RequestListeners::SynchronizeCMD: syncsd
    // 15 ResponseListeners::SynchronizeCMD: context listener
    // 16 RequestListeners::Labels: labels
    // 17 RequestListeners::ProgramSD: programsd
    // 18 ResponseListeners::ProgramSD: context listener
    // 19 RequestListeners::ApplySettings: applysettings, settings.html, readsettings,
    //    getfolders, getdevices, submitpath, newaccount, newfacebookaccount, loginfbresult
    // 20 RequestListeners::UnRegisterDevice: unregisterdev
    // 21 RequestListeners::Redirect: idxredir, accredir, crtaccredir, createfacebookredir,
    //    forgotpwdredir, settingsredir
    // 22 ResponseListeners::Redirect: context listener
    // 23 ProductManagement::OffLineWorkerHandler: "INTR_NoConnection"
    // 24 ResponseListeners::ApplySettings: ApplySettings
    // 25 ResponseListeners::CreateAccount: CreateAccount
    // 26 ResponseListeners::MapStatus: MapStatus
    // 27 ResponseListeners::Resume: Resume
    // 28 ResponseListeners::Disable: ChartEnableDisable
    // 29 ResponseListeners::UnscheduleDownload: UnscheduleDownload
    // 30 ResponseListeners::Init: Init
    // 31 ResponseListeners::RegisterApplicationResponse: RegisterApplication
    // 32 ResponseListeners::RegisterDeviceResponse: RegisterDevice
    // 33 ResponseListeners::UnRegisterDeviceResponse: UnRegisterDevice
    // 34 ResponseListeners::Remove: RemoveChart, RemoveInitChart
    // 35 ResponseListeners::Move: Move
    // 36 ResponseListeners::MoveStatus: MoveStatus
    // 37 ResponseListeners::SynchronizeSD: SyncSD
    // 38 RequestListeners::TotalSpaceSD: totalspacesd
    // 39 ResponseListeners::TotalSpaceSD: TotalSpaceSD
    // 40 ResponseListeners::Download: ScheduleDownload, Download, DownloadInit,
    //    DownloadProgress, Install, InstallInit, TransportCard
    // 41 ResponseListeners::SystemStatusListener: SystemStatus
    // 42 ResponseListeners::RestoreSD: RestoreSD
    // 43 RequestListeners::DownloadWeatherData: "availweather"
    // 44 ResponseListeners::DownloadWeatherData: DownloadWeatherData
    // 45 RequestListeners::RestoreApplePurchases: "restore_apple_purchase"
    // 46 ResponseListeners::RestoreApplePurchases: RestoreApplePurchases
    // 47 RequestListeners::VoucherOps: "voucher_ops"
    // 48 ResponseListeners::VoucherOpsResponse: VoucherOps
    // 49 RequestListeners::RegisterChart: "register_chart"
    // 50 ResponseListeners::RegisterChart: RegisterChart
    // 51 RequestListeners::DeleteOldCharts: "delete_old_charts"
    // 52 ResponseListeners::DeleteOldChartsResponse: DeleteOldCharts
    namespace Rq = RequestListeners;
    namespace Rs = ResponseListeners;
    namespace Answer = Drovane::Responses;
    // Row 1: not in the registry; its worker thread starts in its constructor.
    auto* barrier1 = new ProductManagement::ResponseBarrier();                          // 1
    // Bypasses requestRow(), which would enter it in the registry. addRequestListener() still puts
    // it in requestListeners_, so shutdown() deletes it like the others. Rows 34 and 40 receive
    // this same object.
    addRequestListener(ProtocolMessages::ConnectionLost::TYPE, barrier1);
    addRequestListener(ProductManagement::ResponseBarrier::CONFIRM_TYPE, barrier1);
    requestRow<Rq::MapStatus>({"NEW_REQUEST.mapstatus", "checkupdates", "availprods"});  // 2
    // The bare "download" and "NEW_REQUEST.download" are different event types: the first, a
    // client message, goes to Pause, while the browser command goes to ScheduleDownload in the
    // next row.
    requestRow<Rq::Pause>({"download", "NEW_REQUEST.pause"});                           // 3
    requestRow<Rq::ScheduleDownload>({"NEW_REQUEST.download"});                         // 4
    requestRow<Rq::Resume>({"NEW_REQUEST.resume"});                                     // 5
    // Each requestRow() call makes a new object, so this listener shares no instance members with
    // the one in row 4.
    requestRow<Rq::ScheduleDownload>({"NEW_REQUEST.transportcard"});                    // 6
    requestRow<Rq::RegisterApplication>({"register"});                                  // 7
    requestRow<Rq::RegisterDevice>({"add_dev"});                                        // 8
    requestRow<Rq::Remove>({"NEW_REQUEST.remove"});                                     // 9
    requestRow<Rq::Disable>({"NEW_REQUEST.disable"});                                   // 10
    requestRow<Rq::DeveloperConfiguration>({"NEW_REQUEST.devconfig"});                  // 11
    auto* parameters = requestRow<Rq::Parameters>({"param"});                           // 12
    // The response side works on the context map of the request listener created just above, so
    // the request row has to come first. shutdown() deletes request listeners before context
    // listeners, so the destructor of a context listener must not touch that map. The same holds
    // for rows 15, 18 and 22.
    addContextListener(new Rs::Parameters(&parameters->getContextMap()));               // 13
    auto* syncCommand = requestRow<Rq::SynchronizeCMD>({"NEW_REQUEST.syncsd"});         // 14
    addContextListener(new Rs::SynchronizeCMD(&syncCommand->getContextMap()));          // 15
    requestRow<Rq::Labels>({"NEW_REQUEST.labels"});                                     // 16
    auto* programSD = requestRow<Rq::ProgramSD>({"NEW_REQUEST.programsd"});             // 17
    addContextListener(new Rs::ProgramSD(&programSD->getContextMap()));                 // 18
    requestRow<Rq::ApplySettings>({"NEW_REQUEST.applysettings", "NEW_REQUEST.settings.html",  // 19
                                   "NEW_REQUEST.readsettings", "NEW_REQUEST.getfolders",
                                   "NEW_REQUEST.getdevices", "NEW_REQUEST.submitpath",
                                   "NEW_REQUEST.newaccount", "NEW_REQUEST.newfacebookaccount",
                                   "NEW_REQUEST.loginfbresult"});
    requestRow<Rq::UnRegisterDevice>({"NEW_REQUEST.unregisterdev"});                     // 20
    auto* redirect = requestRow<Rq::Redirect>(                                          // 21
        {"NEW_REQUEST.idxredir", "NEW_REQUEST.accredir", "NEW_REQUEST.crtaccredir",
         "NEW_REQUEST.createfacebookredir", "NEW_REQUEST.forgotpwdredir",
         "NEW_REQUEST.settingsredir"});
    addContextListener(new Rs::Redirect(&redirect->getContextMap()));                   // 22
    requestRow<ProductManagement::OffLineWorkerHandler>(                               // 23
        {ProtocolMessages::NoConnections::TYPE});
    // The key is asked from the response class instead of being written out, so the binding
    // follows the class's tag. Request and response listeners may share a class name, as here; the
    // namespaces Rq and Rs keep them apart.
    responseRow<Rs::ApplySettings>({Answer::ApplySettings::getTag()});                  // 24
    responseRow<Rs::CreateAccount>({Answer::CreateAccount::getTag()});                  // 25
    responseRow<Rs::MapStatus>({Answer::MapStatus::getTag()});                          // 26
    responseRow<Rs::Resume>({Answer::Resume::getTag()});                                // 27
    // The listener's name and its tag differ here: the answer is the ChartEnableDisable class,
    // although the request in row 10 is called disable.
    responseRow<Rs::Disable>({Answer::ChartEnableDisable::getTag()});                   // 28
    responseRow<Rs::UnscheduleDownload>({Answer::UnscheduleDownload::getTag()});        // 29
    responseRow<Rs::Init>({Answer::Init::getTag()});                                    // 30
    responseRow<Rs::RegisterApplicationResponse>({Answer::RegisterApplication::getTag()});  // 31
    responseRow<Rs::RegisterDeviceResponse>({Answer::RegisterDevice::getTag()});        // 32
    responseRow<Rs::UnRegisterDeviceResponse>({Answer::UnRegisterDevice::getTag()});    // 33
    // Made by hand because its constructor needs the barrier from row 1. The barrier sits in
    // requestListeners_ and is deleted before the response listeners, so this listener's
    // destructor must not use it.
    auto* remove = new Rs::Remove(barrier1);                                            // 34
    enterInRegistry(remove);
    for (const std::string& removeTag : {Answer::RemoveChart::getTag(), Answer::RemoveInitChart::getTag()})
        addResponseListener(removeTag, remove);
    responseRow<Rs::Move>({Answer::Move::getTag()});                                    // 35
    responseRow<Rs::MoveStatus>({Answer::MoveStatus::getTag()});                        // 36
    responseRow<Rs::SynchronizeSD>({Answer::SyncSD::getTag()});                         // 37
    requestRow<Rq::TotalSpaceSD>({"NEW_REQUEST.totalspacesd"});                         // 38
    responseRow<Rs::TotalSpaceSD>({Answer::TotalSpaceSD::getTag()});                    // 39
    // Needs the barrier as well, with the same limit on its destructor. One object takes all seven
    // tags, so the stages of a download can share its state.
    auto* download = new Rs::Download(barrier1);                                        // 40
    enterInRegistry(download);
    for (const std::string& downloadTag :
         {Answer::ScheduleDownload::getTag(), Answer::Download::getTag(),
          Answer::DownloadInit::getTag(), Answer::DownloadProgress::getTag(),
          Answer::Install::getTag(), Answer::InstallInit::getTag(),
          Answer::TransportCard::getTag()})
        addResponseListener(downloadTag, download);
    responseRow<Rs::SystemStatusListener>({Answer::SystemStatus::getTag()});            // 41
    responseRow<Rs::RestoreSD>({Answer::RestoreSD::getTag()});                          // 42
    requestRow<Rq::DownloadWeatherData>({"availweather"});                              // 43
    responseRow<Rs::DownloadWeatherData>({Answer::DownloadWeatherData::getTag()});      // 44
    requestRow<Rq::RestoreApplePurchases>({"restore_apple_purchase"});                  // 45
    responseRow<Rs::RestoreApplePurchases>({Answer::RestoreApplePurchases::getTag()});  // 46
    requestRow<Rq::VoucherOps>({"voucher_ops"});                                        // 47
    responseRow<Rs::VoucherOpsResponse>({Answer::VoucherOps::getTag()});                // 48
    requestRow<Rq::RegisterChart>({"register_chart"});                                  // 49
    responseRow<Rs::RegisterChart>({Answer::RegisterChart::getTag()});                  // 50
    requestRow<Rq::DeleteOldCharts>({"delete_old_charts"});                             // 51
    responseRow<Rs::DeleteOldChartsResponse>({Answer::DeleteOldCharts::getTag()});      // 52
    requestRow<Rq::KordoOperationProgress>({"NEW_REQUEST.kordooperationprogress"});  // 53
    requestRow<Rq::CancelOperation>({"NEW_REQUEST.canceloperation"});                // 54
    responseRow<Rs::CancelOperationResponse>({Answer::CancelOperation::getTag()});   // 55
    requestRow<Rq::EnumerateDevices>({"NEW_REQUEST.enumeratedevices"});              // 56
    responseRow<Rs::EnumerateDevices>({Answer::EnumerateDevices::getTag()});         // 57
    requestRow<Rq::CardInfo>({"NEW_REQUEST.cardinfo"});                              // 58
    responseRow<Rs::CardInfo>({Answer::CardInfo::getTag()});                         // 59
    requestRow<Rq::EraseCard>({"NEW_REQUEST.erasecard"});                            // 60
    responseRow<Rs::EraseCard>({Answer::EraseCard::getTag()});                       // 61
    // Unlike the download in row 40, a card operation has separate listener objects for its start,
    // progress and final answers. They share no instance members, so state common to the three has
    // to live elsewhere. Checksum, write and verify follow the same pattern.
    responseRow<Rs::EraseCardInit>({Answer::EraseCardInit::getTag()});
    responseRow<Rs::EraseCardProgress>({Answer::EraseCardProgress::getTag()});
    requestRow<Rq::CheckAvailableMaps>({"NEW_REQUEST.checkavailablemaps"});          // 62
    responseRow<Rs::CheckAvailableMaps>({Answer::CheckAvailableMaps::getTag()});     // 63
    requestRow<Rq::ChecksumCard>({"NEW_REQUEST.checksumcard"});                      // 64
    responseRow<Rs::ChecksumCard>({Answer::ChecksumCard::getTag()});                 // 65
    responseRow<Rs::ChecksumCardInit>({Answer::ChecksumCardInit::getTag()});
    responseRow<Rs::ChecksumCardProgress>({Answer::ChecksumCardProgress::getTag()});
    requestRow<Rq::Program>({"NEW_REQUEST.program"});                                // 66
    // The request is named program, but its three answers come under the WriteCard tags; binding
    // by the request's name would miss them.
    responseRow<Rs::Program>({Answer::WriteCard::getTag()});                         // 67
    responseRow<Rs::ProgramInit>({Answer::WriteCardInit::getTag()});
    responseRow<Rs::ProgramProgress>({Answer::WriteCardProgress::getTag()});
    requestRow<Rq::ReadFilesFromCard>({"NEW_REQUEST.readfilesfromcard"});            // 68
    responseRow<Rs::ReadFilesFromCard>({Answer::ReadFilesFromCard::getTag()});       // 69
    requestRow<Rq::VerifyCard>({"NEW_REQUEST.verifycard"});                          // 70
    responseRow<Rs::VerifyCard>({Answer::VerifyCard::getTag()});                     // 71
    responseRow<Rs::VerifyCardInit>({Answer::VerifyCardInit::getTag()});
    responseRow<Rs::VerifyCardProgress>({Answer::VerifyCardProgress::getTag()});
    requestRow<Rq::DealerAccountCleanup>({"NEW_REQUEST.dealeraccountcleanup"});      // 72
}

// May be called several times for one listener: row 2 binds three types, yet the set holds the
// object once, so it is deleted once. Inserting it here also hands its ownership to this Root.
void Root::addRequestListener(const std::string& type, BaseEventListener* listener) {
    eventManager_.addEventListener(type, listener);
    listener->setEventManager(&eventManager_);
    requestListeners_.insert(listener);
}

// Answers do not pass through the event manager: the listener is bound directly to the core
// library under the tag. The set records it so that shutdown() can unbind it there and delete it
// afterwards.
void Root::bindResponse(const std::string& responseTag, Kavel::EventListener* listener) {
    ApplicationContext::getInstance().getDrovaneRoot().getDrovane()->addListener(responseTag,
                                                                                 listener);
    responseListeners_.insert(listener);
}

// Binds the listener to no event type and no tag. It can be found by name in the registry, and the
// set makes shutdown() delete it.
void Root::keepContextListener(Kavel::EventListener* listener) {
    enterInRegistry(listener);
    contextListeners_.insert(listener);
}

// Gives the core library its settings and its first work. The arguments are positional and many of
// them are strings, so a swapped pair would compile without complaint; keep them in the order the
// settings' init() expects.
void Root::init() {
    const std::string initTag = tag("init");
    logger().log(1, initTag, "Root initialization");
    ApplicationContext& context = ApplicationContext::getInstance();
    Configuration& configuration = context.getConfiguration();
    PersistentConfiguration& persistent = configuration.getPersistentConfiguration();
    HelmoSystemInfo* info = configuration.getSystemInfo();

    Drovane::Requests::ApplySettings applySettings;
    Drovane::Requests::Init initRequest;
    Drovane::Requests::Resume resume;
    // Read once, so that the id and the flag derived from it agree: an empty id passes false
    // further down, a stored one true.
    std::string deviceId = persistent.getDeviceId();
    // The chart folder is put together here: a base path of "data" gives "data", the platform's
    // separator and "CHARTS". The application information comes from an empty id, for which
    // parseAppInformation() returns a default object.
    applySettings.getSettings().init(
        persistent.getUser(), persistent.getPassword(), deviceId, info->getPlatform(),
        info->getOsVersion(), info->getDeviceType(), info->getEmptyText(), info->getDeviceName(),
        info->getChartsDirectory(),
        persistent.getBaseChartPath() + pathSeparator() + "CHARTS",
        configuration.getValue("Settings", "web_service_url"),
        configuration.getValue("Settings", "weather_auth_url"), info->getSecondEmptyText(),
        !deviceId.empty(), getAppVersion(), parseAppInformation(std::string()));
    // The settings were filled with the user and the password, so their text goes through the mask
    // before it reaches the log. Keep that call when changing this message.
    logger().log(1, initTag,
                 "Root initialization: Apply settings to Drovane:" +
                     Ruvel::SecretMask::maskQuery(applySettings.getSettings().toString()));
    Drovane::Root& core = context.getDrovaneRoot();
    // The settings are submitted first, so that they are ahead of the init and resume requests
    // that follow them.
    core.getDrovane()->submit(applySettings);
    core.getDrovane()->submit(initRequest);
    core.getDrovane()->submit(resume);
}

// Only wakes start() from its wait; nothing is torn down here, so the caller still has to see to
// shutdown().
void Root::stop() {
    logger().log(3, tag("stop"), "Service stop requested");
    stopEvent_.signal();
}

// The event is not looked at: whichever event this listener is bound to ends the wait in start(),
// as stop() does.
void Root::execute(Kavel::Event&) { stopEvent_.signal(); }

// Works from the outside in: first the sources of new work are stopped, then the listeners are
// unbound, and only then deleted. Deleting earlier would leave a server thread or the core library
// with a pointer to a dead listener.
void Root::shutdown() {
    // Held throughout: a second caller (the service stop after a self-update) waits until
    // the first teardown has finished, then finds nothing to do.
    std::lock_guard<std::recursive_mutex> lock(shutdownMutex_);
    if (shutDown_) return;
    // Set before the work begins, because the mutex is recursive: a call from within the teardown
    // on the same thread passes the lock and has to be turned back by this flag.
    shutDown_ = true;
    // Comes before the web server's stop, so that requests still waiting in the handler are let go
    // first.
    webHandler_->releaseWaitingRequests();
    // webServer_ is assigned in start(), so a Root that was never started has none to stop.
    if (webServer_) webServer_->stop();
    applicationServer_->stop();
    communicator_->close();
    updater_.stop();  // wakes it from its wait and joins it

    // No answer of the core library may reach a listener once it is deleted: unbind every
    // response listener first (the core library waits for a delivery in progress), then
    // unbind everything from the event manager.
    ApplicationContext& context = ApplicationContext::getInstance();
    for (Kavel::EventListener* listener : responseListeners_) {
        context.getDrovaneRoot().getDrovane()->removeListener(listener);
    }
    // Collects each distinct pointer from the three sets; the deletion below uses it to tell which
    // objects are still alive.
    std::set<Kavel::EventListener*> owned;
    for (auto* set : {&requestListeners_, &responseListeners_, &contextListeners_}) {
        for (Kavel::EventListener* listener : *set) {
            eventManager_.removeEventListener(listener);
            owned.insert(listener);
        }
    }
    // The names go before the objects do, so that a lookup in the registry cannot return a deleted
    // listener.
    for (const std::string& name : registeredNames_) context.getListenerRegistry().erase(name);
    registeredNames_.clear();

    // Each listener once, in the order request, response, context listeners.
    for (auto* set : {&requestListeners_, &responseListeners_, &contextListeners_}) {
        for (Kavel::EventListener* listener : *set) {
            // erase() returns 1 for the first sight of a pointer and 0 afterwards, so a listener
            // held by two sets is deleted once. On the second sight the pointer is only compared,
            // not followed.
            if (owned.erase(listener)) delete listener;
        }
        set->clear();
    }
}

// Sent to the core library by init(). Keep the four numbers separated by dots, the form
// parseVersion() reads.
std::string Root::getAppVersion() { return "2.27.0.26"; }

// Parts that are missing or not numeric stay 0, because sscanf stops at the first mismatch: "2.27"
// gives 2, 27, 0, 0 and "2.x.5" gives 2, 0, 0, 0. There is no error result, so a caller cannot
// tell unreadable text from version 0.0.0.0.
std::array<int, 4> Root::parseVersion(const std::string& text) {
    std::array<int, 4> version{{0, 0, 0, 0}};
    if (text.empty()) return version;
    std::sscanf(text.c_str(), "%d.%d.%d.%d", &version[0], &version[1], &version[2], &version[3]);
    return version;
}

Drovane::AppInformation Root::parseAppInformation(const std::string& applicationId) {
    if (applicationId.empty()) return Drovane::AppInformation();
    const std::string lower = Gondal::Converter::lowerCase(applicationId);
    // Each part is read into a field of at most 255 characters; longer parts are cut.
    char name[256] = {0};
    // The buffers start zeroed because the scan stops at the first part that does not match:
    // "chart_win" leaves version empty, and parseVersion() turns that into four zeros.
    char variant[256] = {0};
    char version[256] = {0};
    std::sscanf(lower.c_str(), "%255[^_]_%255[^_]_%255s", name, variant, version);
    return Drovane::AppInformation(name, variant, parseVersion(version));
}
