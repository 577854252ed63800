// A plug-in library for the host tests: two providers of the type "Widget" (versions 1
// and 3) and one of the type "Gadget".
#include "pluma/Host.h"

namespace {
class TestProvider : public pluma::Provider {
public:
    TestProvider(std::string type, unsigned int version) : type_(std::move(type)), version_(version) {}
    unsigned int getVersion() const override { return version_; }
    std::string plugType() const override { return type_; }

private:
    std::string type_;
    unsigned int version_;
};
}  // namespace

extern "C" __attribute__((visibility("default"))) bool connectToPlumaHost(pluma::Host& host) {
    host.add(new TestProvider("Widget", 1));
    host.add(new TestProvider("Widget", 3));
    host.add(new TestProvider("Gadget", 1));
    return true;
}
