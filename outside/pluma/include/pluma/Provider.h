// Base of every plug-in provider. A provider names its type and interface version; the
// host files it under that type. Providers are owned by the pluma::Host they were added to.
#pragma once
#include <string>

namespace pluma {

class __attribute__((visibility("default"))) Provider {
public:
    virtual ~Provider();
    virtual unsigned int getVersion() const = 0;
    virtual std::string plugType() const = 0;
};

}  // namespace pluma
