/*
 * Brings the program up, keeps it running until it is told to stop, and takes it down again.
 * start() loads the configuration, settles two loopback ports, binds the listeners, submits the
 * first core requests and starts the servers, then blocks on stopEvent_. stop() and execute()
 * merely signal that event; the teardown itself is in shutdown(), which the destructor and the
 * callback given to ApplicationContext both use. The three listener sets tie the halves together:
 * registration fills them, and shutdown() unbinds and deletes what they hold.
 */
#include "app/Root.h"

#include <algorithm>

#include "Drovane/Drovane.h"
#include "Drovane/DrovaneSettings.h"
#include "Drovane/Requests.h"
#include "Drovane/Root.h"
#include "Pexo/Logger.h"
#include "Ruvel/SecretMask.h"
#include "Ruvel/WebServer/WebServer.h"
#include "app/CommandTable.h"
#include "core/AppVersion.h"
#include "core/ApplicationContext.h"
#include "core/BaseEventListener.h"
#include "core/HelmoSystemInfoWin.h"
#include "platform/Exception.h"
#include "platform/FileUtils.h"
#include "platform/StringUtils.h"
#include "servers/ServerCommunicator.h"
#include "servers/WebResponseEvent.h"
#include "servers/WebServerEventHandler.h"
#include "src/Net/PortScanner.h"

namespace {

const char* const kTag = "Orvik::DrovaneAppl::Root::";

std::string tag(const char* operation) { return std::string(kTag) + operation; }

Pexo::Logger& logger() { return Pexo::Logger::instance(); }

// Checked on the int, before the cast to unsigned short: 65536 would otherwise wrap to 0, which
// configure() uses for "no port chosen yet".
bool isUsablePort(int port) { return port > 0 && port <= 65535; }

}  // namespace

Root::Root()
    : Kavel::EventListener("DrovaneAppl_Root"),
      applicationServer_(nullptr),
      systemInfo_(&HelmoSystemInfoWin::processInstance()) {
    logger().log(1, tag("Root"), "******* Drovane Root creation *******");
    applicationServer_ = new Tessan::Server_T<Tessan::TCPAcceptor>();
    communicator_ = new ServerCommunicator(&eventManager_, applicationServer_);
    webHandler_ = new WebServerEventHandler(Ruvel::WebServer::WebServer::getInstance());
    ApplicationContext& context = ApplicationContext::getInstance();
    context.setCommunicator(communicator_);
    // The callback captures this, so it must not run once the object is gone.
    context.setRoot(this, [this] { shutdown(); });
}

Root::~Root() {
    // Does nothing if the teardown has already run through the callback.
    shutdown();
    ApplicationContext& context = ApplicationContext::getInstance();
    // Cleared only while it still points here, so a Root registered later is not knocked out.
    if (context.getRoot() == this) context.setRoot(nullptr);
    if (context.getCommunicator() == communicator_) context.setCommunicator(nullptr);
    // After shutdown has stopped the servers that call them; the communicator before the
    // server it is registered with.
    delete webHandler_;
    delete communicator_;
    delete applicationServer_;
}

void Root::start() {
    logger().log(3, tag("start"),
                 "Drovane Service START ***********************************************");
    ApplicationContext& context = ApplicationContext::getInstance();
    Configuration& configuration = context.getConfiguration();
    webServer_ = Ruvel::WebServer::WebServer::getInstance();
    // init() reads this object back through getSystemInfo(), so it has to be set before then.
    configuration.setSystemInfo(systemInfo_);
    configuration.build();
    // Sets ports and document root as server options, so it must come before either server is
    // started.
    configure();
    eventManager_.addEventListener(WebResponseEvent::TYPE, webHandler_);
    webHandler_->setEventManager(&eventManager_);
    // Has to precede init(): the answers to the requests submitted there need their listeners
    // already bound.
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
    // Holds the calling thread for the whole run. Afterwards only a log line follows; servers and
    // listeners stay up until shutdown().
    stopEvent_.wait();
    logger().log(3, tag("start"),
                 "Drovane Application EXITING ************************************* ");
}

void Root::configure() {
    const std::string configureTag = tag("configure");
    ApplicationContext& context = ApplicationContext::getInstance();
    Configuration& configuration = context.getConfiguration();
    PersistentConfiguration& persistent = configuration.getPersistentConfiguration();
    const std::string loopback = makeLoopbackAddress();

    Net::PortScanner scanner;
    // Zero means undecided. A stored port that is out of range or taken leaves it at zero, and the
    // scan below then chooses one.
    unsigned short webPort = 0;
    unsigned short appPort = 0;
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

    // atoi gives 0 for empty or non-numeric text, which isUsablePort rejects, so a missing setting
    // also ends in the default.
    int base = std::atoi(configuration.getValue("ApplServer", "listening_port").c_str());
    if (!isUsablePort(base)) {
        logger().log(5, configureTag, "Invalid ApplServer listening_port, using the default");
        base = std::atoi(systemInfo_->getAppPortDefault().c_str());
    }
    int range = std::atoi(configuration.getValue("ApplServer", "range").c_str());
    // Keeps the later cast to unsigned short exact: -5 becomes 0 and 70000 becomes 65535, where a
    // bare cast would turn 70000 into 4464.
    range = std::clamp(range, 0, 65535);
    const Gondal::SocketAddress baseAddress(loopback, static_cast<unsigned short>(base));
    if (webPort == 0) {
        scanner.setReservedPorts(appPort, webPort);
        // detectFreePort gives an offset, not a port: with base 5000 and offset 3 the port is
        // 5003.
        webPort = static_cast<unsigned short>(
            base + scanner.detectFreePort(baseAddress, static_cast<unsigned short>(range)));
    }
    if (appPort == 0) {
        // Repeated because webPort is settled by now; the scan for the application port must know
        // it to avoid giving both servers the same one.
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
    // Stored so that the next start tries the same port first.
    persistent.setWebPort(webPort);
    persistent.setUpdaterPeriod(systemInfo_->getUpdaterPeriod());
    logger().log(3, configureTag, "Starting web server on port " + toString(webPort));
    applicationServer_->setOption("listening_address", loopback);
    applicationServer_->setOption("listening_port", toString(appPort));
    logger().log(3, configureTag, "Starting application server on port " + toString(appPort));
    persistent.setAppPort(appPort);
    // A negative period becomes 0 before the cast; -1 would otherwise turn into 4294967295.
    updater_.setPeriod(static_cast<std::uint32_t>(std::max(0, persistent.getUpdaterPeriod())));
    updater_.setTickCount(0);
    // Comes last so that both ports and the updater period are in the saved file.
    configuration.save();
}

void Root::enterInRegistry(Kavel::EventListener* listener) {
    ApplicationContext::getInstance().getListenerRegistry().set(listener->getName(), listener);
    // Remembered so that shutdown() erases exactly the names entered here.
    registeredNames_.insert(listener->getName());
}

void Root::registerListeners() {
    CommandTable::Wiring wiring;
    const std::vector<CommandTable::Row> rows = CommandTable::rows();
    for (const CommandTable::Row& row : rows) {
        BaseEventListener* listener = row.create(wiring);
        // Set after create, so that a context row sees the listener of the row before it and not
        // itself.
        wiring.previous = listener;
        switch (row.binding) {
        case CommandTable::Binding::Request:
            if (row.registry == CommandTable::Registry::Entered) enterInRegistry(listener);
            for (const std::string& type : row.types) addRequestListener(type, listener);
            break;
        case CommandTable::Binding::Response:
            if (row.registry == CommandTable::Registry::Entered) enterInRegistry(listener);
            for (const std::string& responseTag : row.types) addResponseListener(responseTag, listener);
            break;
        case CommandTable::Binding::Context:
            addContextListener(listener);
            break;
        }
    }
    // Bound after the answering listeners, so a client's work is given back once its
    // answer is on its way.
    Drovane::Drovane* core = ApplicationContext::getInstance().getDrovaneRoot().getDrovane();
    // Runs over the same vector but reads only the tags; calling create again would make second
    // listeners.
    for (const CommandTable::Row& row : rows) {
        if (row.binding != CommandTable::Binding::Response) continue;
        for (const std::string& responseTag : row.types)
            core->addListener(responseTag, &ApplicationContext::getInstance().getClientWork());
    }
}

void Root::addRequestListener(const std::string& type, BaseEventListener* listener) {
    eventManager_.addEventListener(type, listener);
    listener->setEventManager(&eventManager_);
    listener->bindType(type);
    // A set, because this is called once per type: a listener with several types is still held,
    // and later deleted, once.
    requestListeners_.insert(listener);
}

void Root::addResponseListener(const std::string& responseTag, BaseEventListener* listener) {
    // Set before the core library knows the listener, since an answer may arrive on the delivery
    // thread as soon as addListener has run, and some listeners re-post to this manager.
    listener->setEventManager(&eventManager_);
    ApplicationContext::getInstance().getDrovaneRoot().getDrovane()->addListener(responseTag,
                                                                                 listener);
    responseListeners_.insert(listener);
}

// Gives the listener its manager and its name in the registry but binds no event type; that
// happens per request.
void Root::addContextListener(BaseEventListener* listener) {
    listener->setEventManager(&eventManager_);
    enterInRegistry(listener);
    contextListeners_.insert(listener);
}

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
    std::string deviceId = persistent.getDeviceId();
    // An empty device identifier is passed on as it is and also makes the !deviceId.empty()
    // argument false.
    applySettings.getSettings().init(
        persistent.getUser(), persistent.getPassword(), deviceId, info->getPlatform(),
        info->getOsVersion(), info->getDeviceType(), info->getEmptyText(), info->getDeviceName(),
        info->getChartsDirectory(),
        persistent.getBaseChartPath() + pathSeparator() + "CHARTS",
        configuration.getValue("Settings", "web_service_url"),
        configuration.getValue("Settings", "weather_auth_url"), info->getSecondEmptyText(),
        !deviceId.empty(), AppVersion::current(),
        AppVersion::parseAppInformation(std::string()));
    // The settings contain the user and password, so their text goes through the mask before it is
    // logged.
    logger().log(1, initTag,
                 "Root initialization: Apply settings to Drovane:" +
                     Ruvel::SecretMask::maskQuery(applySettings.getSettings().toString()));
    Drovane::Root& core = context.getDrovaneRoot();
    // Submitted in this order: settings, then Init, then Resume. No browser waits for this Resume,
    // so its answer only updates the error state.
    core.getDrovane()->submit(applySettings);
    core.getDrovane()->submit(initRequest);
    core.getDrovane()->submit(resume);
}

void Root::stop() {
    logger().log(3, tag("stop"), "Service stop requested");
    stopEvent_.signal();
}

// Any event delivered to Root ends the wait in start(), whatever its content.
void Root::execute(Kavel::Event&) { stopEvent_.signal(); }

void Root::shutdown() {
    // Held throughout: a second caller (the service stop after a self-update) waits until
    // the first teardown has finished, then finds nothing to do.
    std::lock_guard<std::recursive_mutex> lock(shutdownMutex_);
    // The flag is set before the work begins and the mutex is recursive, so a nested call on the
    // same thread returns here instead of deadlocking or tearing down twice.
    if (shutDown_) return;
    shutDown_ = true;
    webHandler_->releaseWaitingRequests();
    // Assigned only in start(), so it is checked in case the object is destroyed without having
    // been started.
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
    // Unbound like the others but not deleted, as it belongs to ApplicationContext and is in none
    // of the sets.
    context.getDrovaneRoot().getDrovane()->removeListener(&context.getClientWork());
    // Collects each pointer once, even if a listener was put in more than one set.
    std::set<Kavel::EventListener*> owned;
    for (auto* set : {&requestListeners_, &responseListeners_, &contextListeners_}) {
        for (Kavel::EventListener* listener : *set) {
            eventManager_.removeEventListener(listener);
            owned.insert(listener);
        }
    }
    for (const std::string& name : registeredNames_) context.getListenerRegistry().erase(name);
    registeredNames_.clear();

    // Each listener once, in the order request, response, context listeners.
    for (auto* set : {&requestListeners_, &responseListeners_, &contextListeners_}) {
        for (Kavel::EventListener* listener : *set) {
            // erase returns 1 the first time a pointer is met and 0 after that, so a listener held
            // in two sets is deleted on the first visit and skipped on the second.
            if (owned.erase(listener)) delete listener;
        }
        // Leaves no pointers to deleted listeners behind.
        set->clear();
    }
}
