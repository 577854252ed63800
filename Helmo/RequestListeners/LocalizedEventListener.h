// A request listener that answers in the user's language: execute reads the browser
// command's "lang" parameter, builds a LocalizationEngine for it (which falls back to its
// default locale) and hands both to executeLocalized. Owned by Root; runs on the thread
// that delivers the web event.
#pragma once
#include <string>

#include "core/BaseEventListener.h"

namespace Localization {
class LocalizationEngine;
}

class LocalizedEventListener : public BaseEventListener {
public:
    explicit LocalizedEventListener(const std::string& name);
    ~LocalizedEventListener() override;

    // Acts on browser commands only; other event classes are ignored.
    void execute(Kavel::Event& event) override;

protected:
    virtual void executeLocalized(Kavel::Event& event,
                                  const Localization::LocalizationEngine& engine) = 0;
};
