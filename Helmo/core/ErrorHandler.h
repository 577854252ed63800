// The error state shown to the browser pages and the client applications: one global
// error (the link to the chart store and the core library) and one error per product.
// A member of the ApplicationContext. updateError is called by the response listeners on
// the core library's and the event manager's threads; the getters by the converters on
// any thread. One lock guards both; a broadcast is sent after the lock is released.
#pragma once
#include <map>
#include <string>

#include "Drovane/Error.h"
#include "platform/Mutex_T.h"

class ErrorHandler {
public:
    ErrorHandler();
    virtual ~ErrorHandler();
    ErrorHandler(const ErrorHandler&) = delete;
    ErrorHandler& operator=(const ErrorHandler&) = delete;

    // Records a result: for a product when productName is set, else for the link as a
    // whole, in which case every change that involves an error is announced to all client
    // applications (also the first error after "success").
    void updateError(const std::string& productName, const Drovane::Error& error);
    // True, with the error, while the global error is not "success".
    bool getGlobalError(Drovane::Error& error) const;
    // True, with the error, while the product holds an error other than "bad_status".
    bool getProductError(const std::string& productName, Drovane::Error& error) const;

protected:
    // Sends the "infomessage" notice of a global error to every client application.
    virtual void broadcastGlobalError(const Drovane::Error& error);

private:
    Drovane::Error globalError_;
    std::map<std::string, Drovane::Error> productErrors_;
    mutable Mutex_T<> mutex_;
};
