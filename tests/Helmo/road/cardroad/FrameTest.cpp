// The listener frames on the running program's event manager: a context listener bound
// to one request takes only its response kind, answers once from its context and unbinds,
// so its own answer under the same identifier never comes back to it.
#include <gtest/gtest.h>

#include "CardRoadFixture.h"
#include "Drovane/Responses.h"
#include "RequestListeners/RequestRouting.h"
#include "ResponseListeners/BaseResponseListener.h"
#include "app/Root.h"
#include "core/ApplicationContext.h"

namespace {

struct TestContext {
    Kavel::EventIdentifier browser{0};
    std::string note;
};
using ContextMap = Services::LockedMap_T<unsigned long, TestContext>;

// Owns the context map, as a request listener does.
class ContextOwner : public BaseEventListener {
public:
    ContextOwner() : BaseEventListener("TestContextOwner") {}
    void execute(Kavel::Event&) override {}
    ContextMap contexts;
};

class TestContextListener : public BaseResponseListener {
public:
    explicit TestContextListener(ContextMap* contexts)
        : BaseResponseListener("TestContextResponse"), contexts_(contexts) {}

    void execute(Kavel::Event& event) override {
        const auto* answer = asResponse<Drovane::Responses::CardInfo>(event);
        if (!answer) {
            ++ignored;
            return;
        }
        const TestContext context = takeContext(*contexts_, answer->getID().getValue());
        ++answered;
        note = context.note;
        unbindFrom(answer->getID());
        answerBrowser("{\"note\":\"" + context.note + "\"}\n", context.browser);
    }

    int answered = 0;
    int ignored = 0;
    std::string note;

private:
    ContextMap* contexts_;
};

}  // namespace

TEST(ListenerFrame, ContextListenerAnswersItsKindOnceAndUnbinds) {
    Kavel::EventManager& manager = *ApplicationContext::getInstance().getRoot()->getEventManager();
    ContextOwner owner;
    owner.setEventManager(&manager);
    TestContextListener listener(&owner.contexts);
    listener.setEventManager(&manager);
    auto& registry = ApplicationContext::getInstance().getListenerRegistry();
    registry.set(listener.getName(), &listener);

    // The request is built from the browser's identifier, so both share one value.
    const Kavel::EventIdentifier id;
    owner.contexts.set(id.getValue(), TestContext{id, "first"});
    ASSERT_TRUE(RequestListeners::bindContextListener(owner, "TestContextResponse", id));
    EXPECT_FALSE(RequestListeners::bindContextListener(owner, "NoSuchListener", id));

    manager.pushEvent(new Kavel::Event("SomethingElse", id));
    manager.pushEvent(new Drovane::Responses::CardInfo(id, "ctx1"));
    manager.pushEvent(new Drovane::Responses::CardInfo(id, "ctx1"));

    EXPECT_EQ(listener.ignored, 1);   // the other class, before the answer
    EXPECT_EQ(listener.answered, 1);  // its own answer and the second copy never came back
    EXPECT_EQ(listener.note, "first");
    EXPECT_FALSE(owner.contexts.contains(id.getValue()));

    registry.erase(listener.getName());
    manager.removeEventListener(&listener);
}

// A response listener reads only its own response class: a response of another kind, or
// an event that merely carries the same type text, is left alone.
TEST(ListenerFrame, CardListenersIgnoreOtherClassesUnderTheirTag) {
    Kavel::EventManager& manager = *ApplicationContext::getInstance().getRoot()->getEventManager();
    ApplicationContext::getInstance().createOperationProgress("frame-1", "program");
    Kavel::EventListener* init = ApplicationContext::getInstance().findListener("ProgramInitResponse");
    ASSERT_NE(init, nullptr);
    Kavel::Event impostor(Drovane::Responses::WriteCardInit::getTag());
    init->execute(impostor);
    Drovane::Responses::WriteCardProgress other(Kavel::EventIdentifier(), "frame-1", 5, "x");
    init->execute(other);
    EXPECT_EQ(ApplicationContext::getInstance().getOperationProgress("frame-1").status, "success");
    (void)manager;
}
