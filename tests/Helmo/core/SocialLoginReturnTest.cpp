// The awaited return of a social login: how long it is awaited, and from where.
#include <gtest/gtest.h>

#include "core/SocialLoginReturn.h"

namespace {

using Clock = SocialLoginReturn::Clock;

// The time is an argument of both calls, so the window is tested without sleeping.
TEST(SocialLoginReturn, AwaitedOnceWithinTheWindowOnly) {
    const Clock::time_point start = Clock::now();
    SocialLoginReturn logins;
    EXPECT_FALSE(logins.take("", "", start)) << "nothing was opened";

    logins.open("https://Store.Test:8443/en/Account/LogOnFacebookWs?viewType=V", start);
    // The window includes its last moment: exactly WINDOW after opening still counts, one second
    // more does not. With neither origin nor referer given, the time alone decides.
    EXPECT_TRUE(logins.take("", "", start + SocialLoginReturn::WINDOW));
    EXPECT_FALSE(logins.take("", "", start + SocialLoginReturn::WINDOW)) << "taken already";

    logins.open("https://store.test/x", start);
    EXPECT_FALSE(logins.take("", "", start + SocialLoginReturn::WINDOW + std::chrono::seconds(1)))
        << "too late";
}

// Scheme, host and port must all match, with the host compared regardless of case. The referer
// counts by its origin only, so its path may differ. It cannot make up for a wrong origin, as the
// last case shows.
TEST(SocialLoginReturn, OnlyTheStoresOriginOrNone) {
    const Clock::time_point now = Clock::now();
    struct Case {
        const char* origin;
        const char* referer;
        bool taken;
    } cases[] = {
        {"https://store.test:8443", "", true},
        {"", "https://STORE.test:8443/en/Account/Done", true},
        {"https://store.test", "", false},  // another port: another origin
        {"http://store.test:8443", "", false},
        {"https://store.test:8443.evil", "", false},
        {"null", "", false},
        {"", "store.test:8443/en", false},
        {"https://evil.test", "https://store.test:8443/", false},
    };
    // A successful take uses up the awaited return, so each case opens one on an object of its
    // own.
    for (const Case& c : cases) {
        SocialLoginReturn logins;
        logins.open("https://store.test:8443/en/Account/LogOnFacebookWs", now);
        EXPECT_EQ(logins.take(c.origin, c.referer, now), c.taken) << c.origin << " " << c.referer;
    }
    EXPECT_EQ(SocialLoginReturn::originOf("https://s.test"), "https://s.test");
    EXPECT_EQ(SocialLoginReturn::originOf("s.test/en"), "");
}

}  // namespace
