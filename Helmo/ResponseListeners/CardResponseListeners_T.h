// The four shapes of card-operation response listeners, each a template over the
// response class it takes; the concrete listeners (CardInitListeners.h and its kin) only
// give their names and the differences of their table rows. All run on the core
// library's delivery thread and answer by the response's own identifier (the card
// request was built from the browser request's identifier).
#pragma once
#include <memory>
#include <string>

#include "Drovane/Requests.h"
#include "Pexo/Logger.h"
#include "RequestListeners/RequestRouting.h"
#include "ResponseListeners/BaseResponseListener.h"
#include "ResponseListeners/BusyResponse.h"
#include "ResponseListeners/RedirectPages.h"
#include "core/ApplicationContext.h"
#include "Ruvel/SecretMask.h"
#include "servers/WebResponseEvent.h"

namespace ResponseListeners {

// Init answer: (re)opens the progress record with the Init word and the total, and
// answers the waiting command with the progress page.
template <class Response>
class CardInitListener_T : public BaseResponseListener {
public:
    // fixedWord: the status word used whatever the answer carries (empty: the answer's).
    CardInitListener_T(const std::string& className, const std::string& name,
                       bool updatesErrors, const std::string& fixedWord = std::string())
        : BaseResponseListener(name),
          className_(className),
          updatesErrors_(updatesErrors),
          fixedWord_(fixedWord) {}

    void execute(Kavel::Event& event) override {
        const Response* answer = asResponse<Response>(event);
        if (!answer) return;
        ApplicationContext& context = ApplicationContext::getInstance();
        if (updatesErrors_) context.getErrorHandler().updateError("", answer->getError());
        const std::string& code = answer->getOperationCode();
        const std::string word = fixedWord_.empty() ? answer->getStatus() : fixedWord_;
        context.createOperationProgress(code, Response::getTag());
        context.startOperationProgress(code, answer->getTotalBytes());
        context.setOperationStatus(code, word);
        const std::string page = makeOperationProgressRedirect(word, code);
        Pexo::Logger::instance().log(3, logTag(className_), "Response: HTML with JavaScript");
        answerBrowser(page, answer->getID());
    }

private:
    std::string className_;
    bool updatesErrors_;
    std::string fixedWord_;
};

// Progress answer: bytes done and the current item go into the record; nothing is sent.
template <class Response>
class CardProgressListener_T : public BaseResponseListener {
public:
    CardProgressListener_T(const std::string& name, bool updatesErrors)
        : BaseResponseListener(name), updatesErrors_(updatesErrors) {}

    void execute(Kavel::Event& event) override {
        const Response* answer = asResponse<Response>(event);
        if (!answer) return;
        ApplicationContext& context = ApplicationContext::getInstance();
        if (updatesErrors_) context.getErrorHandler().updateError("", answer->getError());
        context.updateOperationProgress(answer->getOperationCode(), answer->getBytes(),
                                        answer->getCurrentItem());
    }

private:
    bool updatesErrors_;
};

// Final answer: completes the record or stores the error; the error page goes to the
// command only while no Init answer has shown the progress page.
template <class Response>
class CardFinalListener_T : public BaseResponseListener {
public:
    CardFinalListener_T(const std::string& name, bool updatesErrors, bool reportsEnd,
                        const std::string& initWord)
        : BaseResponseListener(name),
          updatesErrors_(updatesErrors),
          reportsEnd_(reportsEnd),
          initWord_(initWord) {}

    void execute(Kavel::Event& event) override {
        const Response* answer = asResponse<Response>(event);
        if (!answer) return;
        ApplicationContext& context = ApplicationContext::getInstance();
        const Drovane::Error& error = answer->getError();
        const std::string& code = answer->getOperationCode();
        if (updatesErrors_) context.getErrorHandler().updateError("", error);
        if (reportsEnd_) {
            Drovane::Requests::SignalDealerOperationStatus signal;
            signal.setOperationCode(code);
            signal.setStatus(error.isSuccess() ? std::string("completed") : error.getCode());
            RequestListeners::submit(signal);
        }
        if (error.isSuccess()) {
            context.completeOperation(code);
            return;
        }
        // The record holds the error before the page that reads it is answered.
        const bool beforeInit = context.getOperationProgress(code).status != initWord_;
        context.setOperationError(code, error);
        if (beforeInit) answerBrowser(makeOperationErrorRedirect(code), answer->getID());
    }

private:
    bool updatesErrors_;
    bool reportsEnd_;
    std::string initWord_;
};

// Card query answer: the query's document, or the busy answer naming the running
// operation; the query's own record is completed either way. The document of a response
// the core library shares is built (and logged) by the waiting request's thread when it
// writes the answer: the delivery thread, which serves every answer one after the other,
// only hands it over.
template <class Response, class Document>
class CardQueryListener_T : public BaseResponseListener {
public:
    CardQueryListener_T(const std::string& className, const std::string& name)
        : BaseResponseListener(name), className_(className) {}

    void execute(Kavel::Event& event) override {
        const Response* answer = asResponse<Response>(event);
        if (!answer) return;
        ApplicationContext& context = ApplicationContext::getInstance();
        const std::string& code = answer->getOperationCode();
        if (answer->getError().getCode() == "busy") {
            context.completeOperation(code);
            const OperationProgress running = context.getRunningOperation();
            Kavel::Event* busy = BusyResponse::create(code, running, answer->getID());
            if (getEventManager()) getEventManager()->pushEvent(busy);
            else delete busy;
            return;
        }
        std::shared_ptr<const Drovane::Response> shared = answer->weak_from_this().lock();
        if (shared && getEventManager()) {
            std::shared_ptr<const Response> kept = std::static_pointer_cast<const Response>(shared);
            getEventManager()->pushEvent(new WebResponseEvent(
                [kept, className = className_] { return makeAnswer(*kept, className); },
                answer->getID()));
        } else {
            WebAnswer::Made made = makeAnswer(*answer, className_);
            answerBrowser(std::move(made.text), answer->getID(), made.clean);
        }
        context.completeOperation(code);
    }

private:
    static WebAnswer::Made makeAnswer(const Response& answer, const std::string& className) {
        const Document document(answer);
        WebAnswer::Made made{document.serialize(), WebResponseEvent::isCleanDocument(document)};
        Pexo::Logger::instance().log(3, logTag(className),
                                     "Response: jsonp = " +
                                         Ruvel::SecretMask::maskHead(made.text, made.clean));
        return made;
    }

    std::string className_;
};

}  // namespace ResponseListeners
