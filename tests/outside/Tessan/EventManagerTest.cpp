#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Gondal/Exception.h"
#include "Kavel/EventManager.h"
#include "TestSupport.h"
#include <functional>
#include <set>

namespace {

std::atomic<int> liveEvents{0};

// An event that counts its instances, so a test sees that the manager frees it.
class CountedEvent : public Kavel::Event {
public:
    explicit CountedEvent(const std::string& type, Kavel::EventIdentifier id = Kavel::EventIdentifier())
        : Kavel::Event(type, id) {
        ++liveEvents;
    }
    ~CountedEvent() override { --liveEvents; }
};

class Recorder : public Kavel::EventListener {
public:
    explicit Recorder(const std::string& name) : Kavel::EventListener(name) {}
    void execute(Kavel::Event& event) override {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(event.getType());
        threads.push_back(std::this_thread::get_id());
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
    std::mutex mutex;
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
};

// Runs a function from execute, then records.
class Acting : public Recorder {
public:
    Acting(const std::string& name, std::function<void(Kavel::Event&)> action)
        : Recorder(name), action_(std::move(action)) {}
    void execute(Kavel::Event& event) override {
        Recorder::execute(event);
        action_(event);
    }

private:
    std::function<void(Kavel::Event&)> action_;
};

}  // namespace

TEST(EventManager, DeliversByTypeAndByIdentifierInThePushingThreadAndFrees) {
    Kavel::EventManager manager(false);
    Recorder byType("byType");
    Recorder byId("byId");
    Recorder both("both");
    Recorder other("other");
    Kavel::EventIdentifier id;
    manager.addEventListener("WebResponseEvent", &byType);
    manager.addEventListener(id, &byId);
    manager.addEventListener("WebResponseEvent", &both);
    manager.addEventListener(id, &both);
    manager.addEventListener("Other", &other);

    manager.pushEvent(new CountedEvent("WebResponseEvent", id));
    manager.pushEvent(new CountedEvent("WebResponseEvent"));  // another identifier
    manager.pushEvent(new CountedEvent("Unbound", id));
    manager.pushEvent(nullptr);

    EXPECT_EQ(byType.seen, (std::vector<std::string>{"WebResponseEvent", "WebResponseEvent"}));
    EXPECT_EQ(byId.seen, (std::vector<std::string>{"WebResponseEvent", "Unbound"}));
    // Bound both ways: still once per event.
    EXPECT_EQ(both.seen, (std::vector<std::string>{"WebResponseEvent", "WebResponseEvent", "Unbound"}));
    EXPECT_TRUE(other.seen.empty());
    for (auto t : byType.threads) EXPECT_EQ(t, std::this_thread::get_id());
    EXPECT_EQ(liveEvents, 0);
}

// Types that share a length or a beginning stay apart; many listeners of one event (more
// than a delivery keeps at hand) each get it once, in binding order, and one unbound by an
// earlier listener of the same delivery is skipped.
TEST(EventManager, ManyListenersAndNeighbouringTypes) {
    Kavel::EventManager manager(false);
    const std::vector<std::string> types = {"TypeA", "TypeB", "Type", "TypeAB", "typeA", ""};
    std::vector<std::unique_ptr<Recorder>> one;  // one listener for each type
    for (const std::string& type : types) {
        one.push_back(std::make_unique<Recorder>("one " + type));
        manager.addEventListener(type, one.back().get());
    }
    for (size_t i = 0; i < types.size(); ++i) {
        EXPECT_TRUE(manager.hasListeners(types[i]));
        manager.pushEvent(new CountedEvent(types[i]));
        for (size_t j = 0; j < types.size(); ++j)
            EXPECT_EQ(one[j]->count(), j <= i ? 1u : 0u) << types[i] << " reached " << types[j];
    }
    EXPECT_FALSE(manager.hasListeners("TypeC"));
    EXPECT_FALSE(manager.hasListeners("Typ"));

    // Twenty listeners of "TypeB" bound in turn with the one already there; the tenth is
    // unbound by the second, and the sixth is also bound by identifier.
    std::vector<std::string> order;
    std::vector<std::unique_ptr<Acting>> many;
    Kavel::EventIdentifier id;
    for (int i = 0; i < 20; ++i) {
        many.push_back(std::make_unique<Acting>("m" + std::to_string(i), [&order, &manager, &many, i](Kavel::Event&) {
            order.push_back("m" + std::to_string(i));
            if (i == 1) manager.removeEventListener("TypeB", many[9].get());
        }));
        manager.addEventListener("TypeB", many.back().get());
    }
    manager.addEventListener(id, many[5].get());
    manager.pushEvent(new CountedEvent("TypeB", id));
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i)
        if (i != 9) expected.push_back("m" + std::to_string(i));
    EXPECT_EQ(order, expected);
    EXPECT_EQ(one[1]->count(), 2u);
    EXPECT_EQ(one[0]->count(), 1u);

    // Unbinding one type's binding leaves the listener's other bindings.
    manager.addEventListener("TypeA", one[1].get());
    manager.removeEventListener("TypeB", one[1].get());
    manager.pushEvent(new CountedEvent("TypeA"));
    manager.pushEvent(new CountedEvent("TypeB"));
    EXPECT_EQ(one[1]->seen, (std::vector<std::string>{"TypeB", "TypeB", "TypeA"}));
    manager.removeEventListener(one[0].get());
    EXPECT_TRUE(manager.hasListeners("TypeA"));
    manager.pushEvent(new CountedEvent("TypeA"));
    EXPECT_EQ(one[0]->count(), 2u);  // the first TypeA above only
    EXPECT_EQ(one[1]->count(), 4u);
    EXPECT_EQ(liveEvents, 0);
}

TEST(EventManager, EventsKeepTheirTypeThroughCopiesAndAfterTheOriginalIsGone) {
    // A type of its own is copied with the event; a lasting one is referred to, not copied.
    static const std::string lasting = "LastingTypeOfSomeLength";
    std::unique_ptr<Kavel::Event> own(new Kavel::Event(std::string("OwnTypeOfSomeLengthToo"), Kavel::EventIdentifier(5)));
    std::unique_ptr<Kavel::Event> refers(new Kavel::Event(Kavel::Event::LastingType{lasting}, Kavel::EventIdentifier(6)));
    std::unique_ptr<Kavel::Event> ownCopy(own->clone());
    std::unique_ptr<Kavel::Event> refersCopy(refers->clone());
    own.reset();
    refers.reset();
    EXPECT_EQ("OwnTypeOfSomeLengthToo", ownCopy->getType());
    EXPECT_EQ(5u, ownCopy->getID().getValue());
    EXPECT_EQ(&lasting, &refersCopy->getType());
    EXPECT_EQ(6u, refersCopy->getID().getValue());

    Kavel::EventManager manager;
    Recorder recorder("r");
    manager.addEventListener(lasting, &recorder);
    manager.pushEvent(refersCopy.release());
    ASSERT_EQ(1u, recorder.count());
    EXPECT_EQ(lasting, recorder.seen[0]);
}

// Takes the event when it is the last listener, keeping it until the test looks at it.
class Taker : public Recorder {
public:
    using Recorder::Recorder;
    void executeLast(std::unique_ptr<Kavel::Event>& event) override {
        Recorder::execute(*event);
        taken.push_back(std::move(event));
    }
    std::vector<std::unique_ptr<Kavel::Event>> taken;
};

TEST(EventManager, OnlyTheLastListenerMayTakeTheEventAndTheManagerThenLeavesIt) {
    Kavel::EventManager manager(false);
    Taker first("first");
    Recorder middle("middle");
    Taker last("last");
    manager.addEventListener("T", &first);
    manager.addEventListener("T", &middle);
    manager.addEventListener("T", &last);
    manager.pushEvent(new CountedEvent("T"));
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(middle.count(), 1u);
    EXPECT_TRUE(first.taken.empty());  // not the last: execute, nothing to take
    ASSERT_EQ(last.taken.size(), 1u);
    EXPECT_EQ(liveEvents, 1);  // taken, so not deleted
    EXPECT_EQ(last.taken[0]->getType(), "T");
    last.taken.clear();
    EXPECT_EQ(liveEvents, 0);

    // A last listener that does not take the event leaves it to the manager.
    manager.removeEventListener(&last);
    manager.pushEvent(new CountedEvent("T"));
    EXPECT_EQ(middle.count(), 2u);
    EXPECT_EQ(liveEvents, 0);
}

TEST(EventManager, IdentifiersAreUniqueAcrossThreads) {
    std::vector<unsigned long> values[4];
    std::vector<std::thread> threads;
    for (auto& v : values)
        threads.emplace_back([&v] {
            for (int i = 0; i < 1000; ++i) v.push_back(Kavel::EventIdentifier().getValue());
        });
    for (auto& t : threads) t.join();
    std::set<unsigned long> all;
    for (auto& v : values) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 4000u);
}

TEST(EventManager, ThrowingListenerIsLoggedAndOthersStillGetTheEvent) {
    Kavel::PriorityEventManager manager(false);
    Acting stdThrower("std", [](Kavel::Event&) { throw std::runtime_error("boom"); });
    Acting gondalThrower("gondal", [](Kavel::Event&) { GONDAL_THROW(Gondal::Exception, "bad"); });
    Acting intThrower("int", [](Kavel::Event&) { throw 42; });
    Recorder last("last");
    for (Kavel::EventListener* l : std::initializer_list<Kavel::EventListener*>{&stdThrower, &gondalThrower, &intThrower, &last})
        manager.addEventListener("T", l);

    EXPECT_NO_THROW(manager.pushEvent(new CountedEvent("T")));
    EXPECT_EQ(stdThrower.count(), 1u);
    EXPECT_EQ(gondalThrower.count(), 1u);
    EXPECT_EQ(last.count(), 1u);
    EXPECT_EQ(liveEvents, 0);
}

TEST(EventManager, BindingAndUnbindingFromInsideExecute) {
    Kavel::EventManager manager(false);
    Recorder late("late");
    std::unique_ptr<Recorder> victim = std::make_unique<Recorder>("victim");
    Kavel::EventIdentifier requestId;

    // Binds another listener, unbinds itself from its identifier and removes (and frees)
    // a listener that would have come after it in this very delivery.
    std::unique_ptr<Acting> context;
    context = std::make_unique<Acting>("context", [&](Kavel::Event&) {
        manager.addEventListener("T", &late);
        manager.removeEventListener(requestId, context.get());
        manager.removeEventListener(victim.get());
        victim.reset();
    });
    manager.addEventListener(requestId, context.get());
    manager.addEventListener("T", victim.get());

    manager.pushEvent(new CountedEvent("T", requestId));
    EXPECT_EQ(context->count(), 1u);
    EXPECT_EQ(late.count(), 0u);  // bound during the delivery: from the next event on

    manager.pushEvent(new CountedEvent("T", requestId));
    EXPECT_EQ(context->count(), 1u);  // unbound itself
    EXPECT_EQ(late.count(), 1u);

    manager.removeEventListener("T", &late);
    manager.pushEvent(new CountedEvent("T"));
    EXPECT_EQ(late.count(), 1u);
    EXPECT_EQ(liveEvents, 0);
}

TEST(EventManager, ThreadedManagerDeliversHighPriorityFirstAndFreesWhatIsLeft) {
    Recorder recorder("r");
    {
        Kavel::PriorityEventManager manager(true);
        manager.addEventListener("low1", &recorder);
        manager.addEventListener("low2", &recorder);
        manager.addEventListener("high", &recorder);
        manager.pushEvent(new CountedEvent("low1"));
        manager.pushEvent(new CountedEvent("low2"));
        auto* high = new CountedEvent("high");
        high->setHighPriority();
        manager.pushEvent(high);
        manager.start();
        ASSERT_TRUE(TessanTest::waitFor([&] { return recorder.count() == 3; }));
        EXPECT_EQ(recorder.seen, (std::vector<std::string>{"high", "low1", "low2"}));
        EXPECT_NE(recorder.threads[0], std::this_thread::get_id());
        manager.stop();
        manager.pushEvent(new CountedEvent("low1"));  // stopped: freed, not delivered
    }
    EXPECT_EQ(recorder.count(), 3u);
    EXPECT_EQ(liveEvents, 0);
}
