// The messages the program sends to client applications on its own initiative. Each
// builder is a finished kind-1 Tessan::Message once constructed: its text is the
// serialized JSON document (string members, set in the order below). Built on the stack
// by the sender, sent with Communicator::send or sendBroadcast and dropped. The builders
// that read settings take them from the ApplicationContext; they throw whatever the JSON
// layer or a configuration read throws.
#pragma once
#include <string>

#include "Ruvel/JSONDocument.h"
#include "Tessan/Message.h"

namespace MessageBuilders {

// Shared by the builders: logs the document and takes its text as the message.
class BuiltMessage : public Tessan::Message {
protected:
    BuiltMessage(const char* className, const Ruvel::JSONDocument& document);
};

// {"mid":"infomessage","notifycode","code","message"}
class InfoMessageNotify : public BuiltMessage {
public:
    InfoMessageNotify(const std::string& notifyCode, const std::string& message,
                      const std::string& code);
};

// {"mid":"settings","url","backgroundPath","chartPath"}
class DvSettings : public BuiltMessage {
public:
    DvSettings();
};

// {"mid":"param_rsp","name":"storeurl","value"}
class ParameterNotifyStoreUrl : public BuiltMessage {
public:
    ParameterNotifyStoreUrl();
};

// {"mid":"param_rsp","name":"accountconfigured","value":"true"|"false"}
class ParameterNotifyAccountConfigured : public BuiltMessage {
public:
    ParameterNotifyAccountConfigured();
};

// {"mid":"param_rsp","name":"url","value"}
class ParameterNotifyUrl : public BuiltMessage {
public:
    ParameterNotifyUrl();
};

// {"mid":"release_prod","code","path","type","message"}
class ReleaseProductNotify : public BuiltMessage {
public:
    ReleaseProductNotify(const std::string& code, const std::string& path,
                         const std::string& type);
};

// {"mid":"add_prod","code","version","type","path","message"}
class AvailableProductNotify : public BuiltMessage {
public:
    AvailableProductNotify(const std::string& code, const std::string& version,
                           const std::string& type, const std::string& path);
};

// {"mid":"appupdateavailable","path","description"}
class AppUpdaterMessageNotify : public BuiltMessage {
public:
    AppUpdaterMessageNotify(const std::string& path, const std::string& description);
};

// {"mid":"movemessage","notifycode","path","message"}
class MoveMessageNotify : public BuiltMessage {
public:
    MoveMessageNotify(const std::string& notifyCode, const std::string& path,
                      const std::string& message);
};

}  // namespace MessageBuilders
