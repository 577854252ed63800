/*
 * Checks how a plug-in host takes ownership of providers and reports failed loads. Providers reach
 * it directly through add, or from a library whose connectToPlumaHost export calls add in turn;
 * either way the host filters them by accepted type and version. A counter raised in the
 * provider's destructor shows when the refused and the kept ones are deleted.
 */
#include <gtest/gtest.h>

#include "pluma/Host.h"

namespace {

int destroyed = 0;

class CountingProvider : public pluma::Provider {
public:
    CountingProvider(std::string type, unsigned int version) : type_(std::move(type)), version_(version) {}
    ~CountingProvider() override { ++destroyed; }
    unsigned int getVersion() const override { return version_; }
    std::string plugType() const override { return type_; }

private:
    std::string type_;
    unsigned int version_;
};

TEST(PlumaHost, KeepsAcceptedProvidersAndDeletesRefusedOnes) {
    destroyed = 0;
    {
        pluma::Host host;
        // Accepts versions 1 to 2: the arguments are the newest version and then the lowest, so 0
        // and 3 are refused.
        host.acceptProviderType("Widget", 2, 1);
        struct Case {
            const char* type;
            unsigned int version;
            bool kept;
        };
        const Case cases[] = {
            {"Widget", 1, true}, {"Widget", 2, true}, {"Widget", 3, false},
            {"Widget", 0, false}, {"Gadget", 1, false},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.kept, host.add(new CountingProvider(c.type, c.version))) << c.type << c.version;
        EXPECT_EQ(3, destroyed);  // the refused ones, at once
        ASSERT_EQ(2u, host.getProviders("Widget").size());
        EXPECT_EQ(1u, host.getProviders("Widget")[0]->getVersion());
        EXPECT_TRUE(host.getProviders("Gadget").empty());
        // A refused null destroys nothing, so the count stays at 3 until the host goes.
        EXPECT_FALSE(host.add(nullptr));
    }
    EXPECT_EQ(5, destroyed);  // the host deleted what it kept
}

TEST(PlumaHost, LoadsALibraryThroughItsExport) {
    pluma::Host host;
    host.acceptProviderType("Widget", 1);
    ASSERT_TRUE(host.load(PLUMA_TEST_PLUGIN)) << host.getLastError();
    // The library offers Widget 1, Widget 3 and Gadget 1; only the first fits.
    EXPECT_EQ(1u, host.getProviders("Widget").size());
    EXPECT_TRUE(host.getLastError().empty());
}

TEST(PlumaHost, MissingFileOrExportGivesAClearError) {
    pluma::Host host;
    EXPECT_FALSE(host.load("/nonexistent/folder/Nothing.so"));
    EXPECT_NE(std::string::npos, host.getLastError().find("/nonexistent/folder/Nothing.so"));

    EXPECT_FALSE(host.load(PLUMA_NO_EXPORT));
    EXPECT_NE(std::string::npos, host.getLastError().find("connectToPlumaHost"));
    EXPECT_NE(std::string::npos, host.getLastError().find(PLUMA_NO_EXPORT));
}

}  // namespace
