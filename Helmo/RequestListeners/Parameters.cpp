/*
 * Answers a client application's question about one named parameter. The two address questions,
 * and the account question for an account that is not pre-registered, are answered directly on the
 * asking connection. A pre-registered account takes the longer way: store the connection in the
 * context map, bind the response listener, then submit the device registration, in that order. Any
 * other name is passed over without an answer.
 */
#include "RequestListeners/Parameters.h"

#include <stdexcept>

#include "Drovane/Requests.h"
#include "Pexo/Logger.h"
#include "RequestListeners/ProductCommandSupport.h"
#include "RequestListeners/RequestRouting.h"
#include "Ruvel/TaggedValue.h"
#include "core/ApplicationContext.h"
#include "core/Communicator.h"
#include "platform/ScopedLock.h"
#include "servers/MessageBuilders.h"
#include "servers/ProtocolMessage.h"

namespace RequestListeners {

namespace {

void sendTo(long connectionId, const Tessan::Message& message) {
    // Without a communicator the message is dropped silently, since nothing could carry it.
    Communicator* communicator = ApplicationContext::getInstance().getCommunicator();
    if (communicator) communicator->send(connectionId, message);
}

}  // namespace

// The listener's name is "Configuration", while its log lines carry the tag "Parameters".
Parameters::Parameters() : BaseEventListener("Configuration") {}

Parameters::~Parameters() = default;

void Parameters::execute(Kavel::Event& event) {
    const std::string tag = logTag("Parameters");
    Pexo::Logger::instance().log(3, tag, " param:" + event.getType());
    const ProtocolMessages::ProtocolMessage* message = asClientMessage(event);
    if (!message || !isBoundTo(event)) return;
    runGuarded(*this, "Parameters", event, [&] {
        const long connection = message->getConnectionId();
        const std::string name = message->getDocument().getDocument().get("name").asString();
        if (name == "url") {
            sendTo(connection, MessageBuilders::ParameterNotifyUrl());
        } else if (name == "storeurl") {
            sendTo(connection, MessageBuilders::ParameterNotifyStoreUrl());
        } else if (name == "accountconfigured") {
            PersistentConfiguration& account = ApplicationContext::getInstance()
                                                   .getConfiguration()
                                                   .getPersistentConfiguration();
            // Not being pre-registered is enough for an immediate reply; only the other case needs
            // the core library.
            if (!account.isAccountPreRegistered()) {
                sendTo(connection, MessageBuilders::ParameterNotifyAccountConfigured());
                return;
            }
            Pexo::Logger::instance().log(3, tag, "Account preregistered request token to server");
            const Kavel::EventIdentifier identifier = message->getID();
            // The message's identifier serves three times: as map key, as the identifier the
            // response listener is bound to, and as the base of the request. They must stay the
            // same for the answer to find its context.
            const unsigned long key = identifier.getValue();
            {
                // The context is stored before the listener is bound, so the listener cannot run
                // without one. The inner block releases the lock before the bind and the submit,
                // which therefore run without holding it.
                ScopedLock lock(&contexts_.getMutex());
                contexts_[key].connectionId = connection;
            }
            // With no listener nothing would ever take the entry out, so it is erased here before
            // the failure is reported.
            if (!bindContextListener(*this, "ParametersResponse", identifier)) {
                ScopedLock lock(&contexts_.getMutex());
                contexts_.erase(key);
                // runGuarded catches this and logs it; as the event is a client message and not a
                // browser command, no answer is sent.
                throw std::runtime_error("ParametersResponse is not registered");
            }
            submit(Drovane::Requests::RegisterDevice(identifier), *message);
        }
    });
}

}  // namespace RequestListeners
