// Delivery and teardown of the hub: each response reaches the listeners bound to its tag
// once, on the library's thread, with the request's identifier; a throwing listener does
// not stop delivery; removeListener and shutdown leave no call running or to come.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Drovane/Drovane.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Drovane/Root.h"
#include "Gondal/Win32Event.h"
#include "BlockedThread.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using DrovaneTest::Recorder;
namespace Requests = Drovane::Requests;
namespace Responses = Drovane::Responses;

// Returns once every answer the hub had to give before the call has been delivered: the
// store serves its requests in order and the delivery thread delivers in order, so the
// answer of one more request comes after them.
void drain(Drovane::Drovane& hub) {
    Recorder witness;
    hub.addListener(Responses::MapStatus::getTag(), &witness);
    hub.submit(Requests::LocalChartsStatus());
    EXPECT_TRUE(witness.waitFor(1));
    hub.removeListener(&witness);
}

// A response that tells when it is deleted: posted after shutdown, it is dropped at once.
class WatchedResume : public Responses::Resume {
public:
    explicit WatchedResume(std::atomic<bool>& gone)
        : Responses::Resume(Kavel::EventIdentifier(1)), gone_(gone) {}
    ~WatchedResume() override { gone_ = true; }

private:
    std::atomic<bool>& gone_;
};

TEST(DrovaneHubDelivery, StartUpRequestsAreAnsweredOnceOnTheLibraryThread) {
    Drovane::Drovane hub;
    Recorder settings, init, resume;
    hub.addListener(Responses::ApplySettings::getTag(), &settings);
    hub.addListener(Responses::ApplySettings::getTag(), &settings);  // bound twice, delivered once
    hub.addListener(Responses::Init::getTag(), &init);
    hub.addListener(Responses::Resume::getTag(), &resume);

    Requests::ApplySettings applySettings;
    applySettings.getSettings().init("", "", "dev-1", "windows", "6.1", "desktop", "", "pc", "/data",
                                     "/charts/CHARTS", "", "", "", true, "2.27.0.26",
                                     Drovane::AppInformation());
    Requests::Init initRequest;
    Requests::Resume resumeRequest;
    hub.submit(applySettings);
    hub.submit(initRequest);
    hub.submit(resumeRequest);

    const struct {
        Recorder* recorder;
        unsigned long id;
        const std::string& tag;
    } expected[] = {{&settings, applySettings.getID().getValue(), Responses::ApplySettings::getTag()},
                    {&init, initRequest.getID().getValue(), Responses::Init::getTag()},
                    {&resume, resumeRequest.getID().getValue(), Responses::Resume::getTag()}};
    for (const auto& e : expected) {
        ASSERT_TRUE(e.recorder->waitFor(1)) << e.tag;
        const auto got = e.recorder->received();
        EXPECT_EQ(e.tag, got[0].tag);
        EXPECT_EQ(e.id, got[0].id);
        EXPECT_EQ("success", got[0].errorCode);
        EXPECT_NE(std::this_thread::get_id(), got[0].thread);
    }
    drain(hub);
    EXPECT_EQ(1u, settings.count());
    EXPECT_EQ(1u, init.count());
    EXPECT_EQ(1u, resume.count());
    // One delivery thread serves all tags, which keeps every operation's answers in order.
    EXPECT_EQ(settings.received()[0].thread, resume.received()[0].thread);
    hub.shutdown();
}

// Work on one chart waits its turn behind a held release, high-priority work first, while
// other requests are answered at once.
TEST(DrovaneHubDelivery, ChartWorkWaitsItsTurnHighPriorityFirst) {
    Drovane::Drovane hub;
    std::atomic<Gondal::Win32Event*> held{nullptr};
    Recorder recorder("Order", [&held](const Drovane::Response& r) {
        Gondal::Win32Event* release = nullptr;
        if (auto* init = dynamic_cast<const Responses::InstallInit*>(&r)) release = init->getReleaseEvent();
        if (auto* init = dynamic_cast<const Responses::RemoveInitChart*>(&r)) release = init->getReleaseEvent();
        Gondal::Win32Event* none = nullptr;
        // The first release is held until the test lets it go; later ones go at once.
        if (release && !held.compare_exchange_strong(none, release)) release->signal();
        return std::string();
    });
    for (const char* tag : {"InstallInit", "Install", "RemoveInitChart", "RemoveChart", "MapStatus"})
        hub.addListener(tag, &recorder);
    const Drovane::ProductIdentifier p1("P1", "download", "");
    Requests::Install install;
    install.setProductIdentifier(p1);
    hub.submit(install);
    ASSERT_TRUE(recorder.waitFor(1));
    Requests::RemoveChart remove;
    remove.setProductIdentifier(p1);
    hub.submit(remove);
    Requests::Install urgent;
    urgent.setProductIdentifier(p1);
    urgent.setHighPriority();
    hub.submit(urgent);
    // Answered while P1 is held; it also shows the two requests before it were queued.
    hub.submit(Requests::RemoteChartsStatus());
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ("MapStatus", recorder.received()[1].tag);
    held.load()->signal();
    ASSERT_TRUE(recorder.waitFor(7));
    const auto got = recorder.received();
    const std::pair<const char*, unsigned long> expected[] = {
        {"InstallInit", install.getID().getValue()}, {"MapStatus", 0},
        {"Install", install.getID().getValue()},     {"InstallInit", urgent.getID().getValue()},
        {"Install", urgent.getID().getValue()},      {"RemoveInitChart", remove.getID().getValue()},
        {"RemoveChart", remove.getID().getValue()}};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(expected[i].first, got[i].tag) << i;
        if (expected[i].second) {
            EXPECT_EQ(expected[i].second, got[i].id) << i;
        }
    }
    hub.shutdown();
}

class Thrower : public Kavel::EventListener {
public:
    Thrower() : Kavel::EventListener("Thrower") {}
    void execute(Kavel::Event&) override { throw std::runtime_error("listener failure"); }
};

TEST(DrovaneHubDelivery, AThrowingListenerIsLoggedAndDeliveryGoesOn) {
    Drovane::Drovane hub;
    Thrower thrower;
    Recorder after;
    hub.addListener(Responses::Resume::getTag(), &thrower);
    hub.addListener(Responses::Resume::getTag(), &after);
    hub.submit(Requests::Resume());
    hub.submit(Requests::Resume());
    EXPECT_TRUE(after.waitFor(2));
    hub.shutdown();
}

TEST(DrovaneHubDelivery, UnsolicitedResponsesAndUnboundTagsAreHandled) {
    Drovane::Drovane hub;
    Recorder removal;
    hub.addListener(Responses::RemoveChart::getTag(), &removal);
    hub.addListener(Responses::RemoveInitChart::getTag(), &removal);
    hub.postResponse(new Responses::RemoveInitChart(Kavel::EventIdentifier(7)));
    hub.postResponse(new Responses::Move(Kavel::EventIdentifier(8)));  // nobody bound: dropped
    hub.postResponse(new Responses::RemoveChart(Kavel::EventIdentifier(7)));
    ASSERT_TRUE(removal.waitFor(2));
    EXPECT_EQ("RemoveInitChart", removal.received()[0].tag);
    EXPECT_EQ("RemoveChart", removal.received()[1].tag);
    hub.shutdown();
}

// A listener may keep a delivered response past its call (to build its answer elsewhere):
// the response lives until the last holder lets it go, also past the hub's shutdown.
TEST(DrovaneHubDelivery, AListenerMayKeepADeliveredResponse) {
    std::atomic<bool> gone{false};
    std::mutex keptMutex;
    std::vector<std::shared_ptr<const Drovane::Response>> kept;
    {
        Drovane::Drovane hub;
        Recorder keeper("Keeper", [&](const Drovane::Response& r) {
            std::lock_guard<std::mutex> lock(keptMutex);
            kept.push_back(r.weak_from_this().lock());
            return std::string();
        });
        hub.addListener(Responses::Resume::getTag(), &keeper);
        hub.postResponse(new WatchedResume(gone));
        ASSERT_TRUE(keeper.waitFor(1));
        drain(hub);
        hub.shutdown();
    }
    std::lock_guard<std::mutex> lock(keptMutex);
    ASSERT_EQ(1u, kept.size());
    ASSERT_NE(nullptr, kept[0]);
    EXPECT_FALSE(gone);
    EXPECT_EQ(Responses::Resume::getTag(), kept[0]->getType());
    EXPECT_EQ(1u, kept[0]->getID().getValue());
    kept.clear();
    EXPECT_TRUE(gone);
}

// A listener that stays inside execute until told to leave.
class Slow : public Kavel::EventListener {
public:
    Slow() : Kavel::EventListener("Slow") {}
    void execute(Kavel::Event&) override {
        inside = true;
        while (!leave) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        ++finished;
        inside = false;
    }
    std::atomic<bool> inside{false};
    std::atomic<bool> leave{false};
    std::atomic<int> finished{0};
};

TEST(DrovaneHubTeardown, RemoveListenerWaitsForTheRunningCallAndStopsLaterOnes) {
    Drovane::Drovane hub;
    Slow slow;
    hub.addListener(Responses::Resume::getTag(), &slow);
    hub.submit(Requests::Resume());
    for (int i = 0; i < 10000 && !slow.inside; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(slow.inside);

    // Let the call leave only once removeListener is really waiting for it.
    std::atomic<pid_t> removerId{TestSupport::threadId()};
    std::thread release([&] {
        EXPECT_TRUE(TestSupport::blockedOnFutex(removerId));
        slow.leave = true;
    });
    hub.removeListener(&slow);
    // The running call has ended: the caller may now delete the listener.
    EXPECT_FALSE(slow.inside);
    EXPECT_EQ(1, slow.finished);
    release.join();

    Recorder witness;
    hub.addListener(Responses::Resume::getTag(), &witness);
    hub.submit(Requests::Resume());
    ASSERT_TRUE(witness.waitFor(1));
    EXPECT_EQ(1, slow.finished);
    hub.shutdown();
}

TEST(DrovaneHubTeardown, ShutdownTwiceAndNothingIsDeliveredAfterIt) {
    auto* listener = new Recorder();
    Drovane::Drovane hub;
    hub.addListener(Responses::Resume::getTag(), listener);
    hub.submit(Requests::Resume());
    ASSERT_TRUE(listener->waitFor(1));

    hub.shutdown();
    hub.shutdown();
    EXPECT_TRUE(hub.isShutDown());
    // The main program deletes its listeners after the core library has stopped.
    delete listener;
    hub.submit(Requests::Resume());
    // Dropped at once, not queued: the hub's threads have ended, nothing can deliver it.
    std::atomic<bool> gone{false};
    hub.postResponse(new WatchedResume(gone));
    EXPECT_TRUE(gone);
}

TEST(DrovaneHubTeardown, ShutdownWithQueuedWorkReturnsAndStopsCalls) {
    Drovane::Drovane hub;
    Slow slow;
    slow.leave = true;  // each call takes about 50 ms
    hub.addListener(Responses::Resume::getTag(), &slow);
    for (int i = 0; i < 50; ++i) hub.submit(Requests::Resume());
    for (int i = 0; i < 10000 && slow.finished == 0; ++i) std::this_thread::sleep_for(1ms);
    hub.shutdown();
    const int atShutdown = slow.finished;
    EXPECT_FALSE(slow.inside);
    EXPECT_LT(atShutdown, 50);
    // The rest of the queue was dropped with the delivery thread, and a later answer is
    // dropped at once: no call can come after shutdown.
    std::atomic<bool> gone{false};
    hub.postResponse(new WatchedResume(gone));
    EXPECT_TRUE(gone);
    EXPECT_EQ(atShutdown, slow.finished);
}

// Shutdown from inside a listener (the delivery thread) must not hang.
class ShutsDown : public Kavel::EventListener {
public:
    explicit ShutsDown(Drovane::Drovane& hub) : Kavel::EventListener("ShutsDown"), hub_(hub) {}
    void execute(Kavel::Event&) override {
        hub_.shutdown();
        done = true;
    }
    std::atomic<bool> done{false};

private:
    Drovane::Drovane& hub_;
};

TEST(DrovaneHubTeardown, ShutdownFromAListenerReturns) {
    Drovane::Drovane hub;
    ShutsDown listener(hub);
    hub.addListener(Responses::Resume::getTag(), &listener);
    hub.submit(Requests::Resume());
    for (int i = 0; i < 10000 && !listener.done; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(listener.done);
    EXPECT_TRUE(hub.isShutDown());
}

TEST(DrovaneRoot, GivesOneHubAndShutsItDownTwice) {
    Drovane::Root root;
    EXPECT_EQ(Drovane::Root::getDrovane(), root.getDrovane());
    Recorder recorder;
    if (!root.getDrovane()->isShutDown()) {  // the process-wide hub stops once per process
        root.getDrovane()->addListener(Responses::Resume::getTag(), &recorder);
        root.getDrovane()->submit(Requests::Resume());
        EXPECT_TRUE(recorder.waitFor(1));
    }
    Drovane::Root::shutdown();
    Drovane::Root::shutdown();
    EXPECT_NE(nullptr, Drovane::Root::getDrovane());
    EXPECT_TRUE(Drovane::Root::getDrovane()->isShutDown());
}

}  // namespace
