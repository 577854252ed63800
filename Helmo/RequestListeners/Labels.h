// The browser's "labels": answers at once with the user-interface labels of the asked
// language, icon labels ("<name>_icon") apart from display texts. Created and bound by
// Root; runs on the thread that delivers the web event.
#pragma once
#include <map>
#include <string>

#include "RequestListeners/LocalizedEventListener.h"
#include "Ruvel/JSONDocument.h"

namespace RequestListeners {

class Labels : public LocalizedEventListener {
public:
    Labels();

    // {"productStatusIcon": {name: {"icon": text}}, "displayText": {key: text}}; both
    // objects are present, also when empty.
    static Ruvel::JSONDocument makeDocument(const std::map<std::string, std::string>& labels);

protected:
    void executeLocalized(Kavel::Event& event,
                          const Localization::LocalizationEngine& engine) override;
};

}  // namespace RequestListeners
