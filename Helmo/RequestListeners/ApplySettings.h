// The settings page "settings.html" and its commands: show the account and chart folder,
// browse folders and drives to choose a chart folder, apply account, chart folder and
// language, create an account, come back from a social login. Answers at once from local
// data, or submits ApplySettings / CreateAccount to the core library and records the
// waiting browser request (the answer listeners route the core answer back).
//
// Created and bound by Root to nine web event types; keeps no state between events.
// execute runs on the thread that delivers the web event (a web server worker).
#pragma once
#include <string>
#include <vector>

#include "core/BaseEventListener.h"

class WebServerEvent;

namespace RequestListeners {

class ApplySettings : public BaseEventListener {
public:
    static const char PASSWORD_PLACEHOLDER[];  // "#######"
    static const char MARKER_FILE[];           // "2ad72368240~316.chk"

    ApplySettings();

    void execute(Kavel::Event& event) override;

    // Applies account, language and chart folder to the pending settings and submits
    // Drovane::Requests::ApplySettings; the core answer goes back to the browser.
    void applySettings(const WebServerEvent& event);
    // Submits Drovane::Requests::CreateAccount with the user name and password.
    void createAccount(const WebServerEvent& event, bool social);

    // The names of the sub-folders of path ("." and ".." included), byte-wise sorted;
    // false when the folder cannot be listed.
    static bool getSubFolders(const std::string& path, std::vector<std::string>& names);
    // Write test of a chart folder (its "CHARTS" sub-folder when there is one): a marker
    // file is created there, only if nothing of that name exists, and deleted again.
    static bool isFolderWritable(const std::string& path);
    // Deletes a file; true when it is gone.
    static bool removeFile(const std::string& path);
    // The folder one browse step leads to: P rebuilt from its components, less the last
    // for "..", plus F for any other non-empty F. Components are separated by separator;
    // empty ones are dropped.
    static std::string rebuildPath(const std::string& path, const std::string& folder,
                                   const std::string& separator);
    // A folder name for one browse step: not empty, no separator, no NUL ("." and "..").
    static bool isSingleName(const std::string& folder, const std::string& separator);
    // A UI language that may be stored and later written into pages: a plain locale id.
    static bool isLanguageId(const std::string& language);

private:
    void readSettings(const WebServerEvent& event);
    void settingsPage(const WebServerEvent& event);
    void getFolders(const WebServerEvent& event);
    void getDevices(const WebServerEvent& event);
    void submitPath(const WebServerEvent& event);
    void loginResult(const WebServerEvent& event);
    // Fills and submits the settings request for this account and chart folder.
    void submitSettings(const WebServerEvent& event, const std::string& user,
                        const std::string& password, const std::string& chartFolder);
    // The empty answer: the web front then serves the page, or ends the request.
    void answerEmpty(const WebServerEvent& event);
};

}  // namespace RequestListeners
