/*
 * Builds pages whose whole content is a script that sets the browser's location. The two public
 * page builders only assemble the page name and its query; the shared function adds host, language
 * and loopback address.
 */
#include "ResponseListeners/RedirectPages.h"

#include "Ruvel/HTTPMessage.h"
#include "core/ApplicationContext.h"

namespace ResponseListeners {

// The reference must already contain a "?" part, because the further parameters are joined with
// "&": "kordoOperationError.html?operationCode=7" continues with "&lang=". It is inserted
// unchanged, so callers encode their values first.
std::string makeRedirectScript(const std::string& pageReference) {
    ApplicationContext& context = ApplicationContext::getInstance();
    const std::string address = context.getLocalWebAddress();
    std::string page = "  ";
    page += "<script> document.location.href=";
    page += '"';
    page += "http://";
    page += address;
    page += "/";
    page += pageReference;
    page += "&lang=" + Ruvel::HTTPMessage::encode(context.getLanguage());
    page += "&loopback=" + address;
    page += '"';
    page += ";</script>";
    page += "  ";
    return page;
}

std::string makeOperationProgressRedirect(const std::string& statusWord,
                                          const std::string& operationCode) {
    return makeRedirectScript("kordoOperationProgress.html?operationCode=" +
                              Ruvel::HTTPMessage::encode(operationCode) + "&progressFlag=" +
                              Ruvel::HTTPMessage::encode(statusWord) + "&showProgressBar=" + "true");
}

std::string makeOperationErrorRedirect(const std::string& operationCode) {
    return makeRedirectScript("kordoOperationError.html?operationCode=" + Ruvel::HTTPMessage::encode(operationCode));
}

}  // namespace ResponseListeners
