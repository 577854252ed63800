// Root's listener ownership and teardown: each listener deleted once, however many
// bindings it has; nothing reaches a listener once shutdown has begun deleting; a second
// shutdown does nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "BlockedThread.h"
#include "Drovane/Drovane.h"
#include "Drovane/Responses.h"
#include "TempDataFolder.h"
#include "app/Root.h"
#include "core/ApplicationContext.h"
#include "core/BaseEventListener.h"

namespace {

// Drives Root through whole lifetimes with listeners that record their calls and deletions in a
// Counters object. The test declares the Counters before the Root, so destructors still have
// somewhere to write when the Root goes. Each test binds listeners, sends events through Root's
// event manager or through the Drovane core, tears down and compares the counts. The fields are
// atomic because a core answer can be in execute on one thread while the test thread polls or
// deletes.
struct Counters {
    std::atomic<int> calls{0};
    std::atomic<int> deleted{0};
    std::atomic<bool> inside{false};
};

class CountingListener : public BaseEventListener {
public:
    CountingListener(const std::string& name, Counters& counters, int delayMs = 0)
        : BaseEventListener(name), counters_(counters), delayMs_(delayMs) {}
    ~CountingListener() override {
        // The flag covers the whole of execute, its sleep included, so a deletion on one thread
        // that overlaps a delivery on another fails here.
        EXPECT_FALSE(counters_.inside) << "deleted while its execute runs";
        ++counters_.deleted;
    }
    void execute(Kavel::Event&) override {
        counters_.inside = true;
        ++counters_.calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
        counters_.inside = false;
    }

private:
    Counters& counters_;
    int delayMs_;
};

// Polls at 20 ms steps for about six seconds at most. The condition is evaluated once more on
// return, so it must still hold a moment after it first came true.
bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 300 && !condition(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

TEST(RootTeardown, EachListenerIsDeletedOnceAndShutdownMayRunTwice) {
    TempDataFolder folder;
    Counters counters;
    Root root;
    auto* request = new CountingListener("RootTeardown.request", counters);
    root.addRequestListener("RootTeardown.T1", request);
    root.addRequestListener("RootTeardown.T2", request);
    auto* response = new CountingListener("RootTeardown.response", counters);
    root.addResponseListener(Drovane::Responses::Move::getTag(), response);
    root.addResponseListener(Drovane::Responses::MoveStatus::getTag(), response);
    auto* both = new CountingListener("RootTeardown.both", counters);
    root.addRequestListener("RootTeardown.T3", both);
    root.addResponseListener(Drovane::Responses::SyncSD::getTag(), both);
    auto* context = new CountingListener("RootTeardown.context", counters);
    root.addContextListener(context);
    EXPECT_EQ(context->getEventManager(), root.getEventManager());
    EXPECT_EQ(ApplicationContext::getInstance().findListener("RootTeardown.context"), context);

    // T2 has one listener and the count is read straight after, so this relies on pushEvent
    // delivering before it returns.
    root.getEventManager()->pushEvent(new Kavel::Event("RootTeardown.T2"));
    EXPECT_EQ(counters.calls, 1);

    root.shutdown();
    // Seven add calls bound four objects; a deletion per binding would give 7.
    EXPECT_EQ(counters.deleted, 4);
    EXPECT_EQ(ApplicationContext::getInstance().findListener("RootTeardown.context"), nullptr);
    // Unbound before deletion: a late event reaches nobody.
    root.getEventManager()->pushEvent(new Kavel::Event("RootTeardown.T1"));
    Drovane::Root::getDrovane()->postResponse(
        new Drovane::Responses::Move(Kavel::EventIdentifier()));
    root.shutdown();
    EXPECT_EQ(counters.calls, 1);
    EXPECT_EQ(counters.deleted, 4);
}

TEST(RootTeardown, CoreAnswersStopBeforeTheirListenerIsDeleted) {
    TempDataFolder folder;
    Counters counters;
    {
        Root root;
        // A slow listener, so shutdown comes while deliveries are under way.
        auto* slow = new CountingListener("RootTeardown.slow", counters, 50);
        root.addResponseListener(Drovane::Responses::MoveStatus::getTag(), slow);
        // Delivered one after another, twenty answers of 50 ms take about a second, so most are
        // still outstanding when the first call is seen.
        for (int i = 0; i < 20; ++i) {
            Drovane::Root::getDrovane()->postResponse(
                new Drovane::Responses::MoveStatus(Kavel::EventIdentifier()));
        }
        ASSERT_TRUE(waitUntil([&] { return counters.calls > 0; }));
        root.shutdown();
        EXPECT_EQ(counters.deleted, 1);
    }  // ~Root after shutdown: nothing more to delete
    // Taken after the Root is gone; any later rise would mean a delivery to a deleted listener.
    int calls = counters.calls;
    // A witness bound to the same answer gets it; the deleted listener, unbound, does not
    // (one delivery calls every listener bound then).
    std::atomic<bool> witnessed{false};
    struct Witness : Kavel::EventListener {
        std::atomic<bool>& seen;
        explicit Witness(std::atomic<bool>& s) : Kavel::EventListener("RootTeardown.witness"), seen(s) {}
        void execute(Kavel::Event&) override { seen = true; }
    } witness(witnessed);
    Drovane::Root::getDrovane()->addListener(Drovane::Responses::MoveStatus::getTag(), &witness);
    // Waiting for the witness proves the answer was delivered, so an unchanged count does not just
    // mean that it was read too early.
    Drovane::Root::getDrovane()->postResponse(
        new Drovane::Responses::MoveStatus(Kavel::EventIdentifier()));
    EXPECT_TRUE(waitUntil([&] { return witnessed.load(); }));
    // The witness lives on the stack, so the core must drop its pointer before the test returns.
    Drovane::Root::getDrovane()->removeListener(&witness);
    EXPECT_EQ(counters.calls, calls);
    EXPECT_EQ(counters.deleted, 1);
}

TEST(RootTeardown, ASecondShutdownWaitsForTheFirstToFinish) {
    TempDataFolder folder;
    Counters counters;
    Root root;
    // With 300 ms in execute and a poll every 20 ms, most of the delivery is left for both
    // shutdowns to overlap.
    auto* slow = new CountingListener("RootTeardown.slow2", counters, 300);
    root.addResponseListener(Drovane::Responses::Move::getTag(), slow);
    Drovane::Root::getDrovane()->postResponse(new Drovane::Responses::Move(Kavel::EventIdentifier()));
    ASSERT_TRUE(waitUntil([&] { return counters.inside.load(); }));
    // The first teardown waits for the delivery in progress; the second must not return
    // before the first has deleted the listener.
    std::atomic<pid_t> firstId{0};
    std::thread first([&] {
        firstId = TestSupport::threadId();
        root.shutdown();
    });
    // Without this the main thread could enter shutdown first, and the test would say nothing
    // about a second caller.
    EXPECT_TRUE(TestSupport::blockedOnFutex(firstId));  // the first waits for the delivery
    root.shutdown();
    // Checked before the join: afterwards the count would be 1 even if the second call had
    // returned early.
    EXPECT_EQ(counters.deleted, 1);
    first.join();
    EXPECT_EQ(counters.deleted, 1);
}

TEST(RootTeardown, RootWithoutStartCleansUpOnDestruction) {
    TempDataFolder folder;
    Counters counters;
    {
        Root root;
        // No shutdown call here, so the deletion counted below comes from the destructor.
        root.addRequestListener("RootTeardown.T4", new CountingListener("RootTeardown.x", counters));
        EXPECT_EQ(ApplicationContext::getInstance().getRoot(), &root);
    }
    EXPECT_EQ(counters.deleted, 1);
    EXPECT_EQ(ApplicationContext::getInstance().getRoot(), nullptr);
}

}  // namespace
