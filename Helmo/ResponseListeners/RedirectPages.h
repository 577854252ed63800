// The small script pages that answer a long card command: one sends the browser to the
// operation-progress page, the other to the operation-error page. The local web address
// and the UI language are read when a page is built. Every outside text in the address
// (operation code, status word, language) is percent-encoded, so it cannot leave the
// script's string. Pure functions apart from those two reads; any thread.
#pragma once
#include <string>

namespace ResponseListeners {

// "  <script> document.location.href=\"http://<address>/<pageReference>&lang=<language>
// &loopback=<address>\";</script>  "
std::string makeRedirectScript(const std::string& pageReference);
// The progress page with the operation code and the status word as its progress flag.
std::string makeOperationProgressRedirect(const std::string& statusWord,
                                          const std::string& operationCode);
std::string makeOperationErrorRedirect(const std::string& operationCode);

}  // namespace ResponseListeners
