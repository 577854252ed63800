// A redirect for the browser: {"url"}. Store addresses may carry credentials: never log it.
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"

class JSONRedirect : public Ruvel::JSONDocument {
public:
    explicit JSONRedirect(const std::string& url);
};
