// The way back from a social login that this service started. The store sends the browser
// back to /dvcmd/loginfbresult by a top-level navigation from its https page, which
// browsers make without Origin and without Referer, so the web front's gate cannot tell it
// from another site's page. The return is let through only while such a login is pending:
// the redirect to the store's logon page opens it (open), and one return (take) within
// WINDOW closes it. No other page can thus sign the service into an account of its choice
// at any other time.
// Owned by the ApplicationContext; any thread.
#pragma once
#include <chrono>
#include <mutex>
#include <string>

class SocialLoginReturn {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes WINDOW{5};

    // A social login begins at the store whose page address is storeAddress: its return is
    // awaited (from now until WINDOW has passed), replacing one awaited before.
    void open(const std::string& storeAddress, Clock::time_point now = Clock::now());
    // True when a return is awaited and this request may be it: without Origin and
    // Referer, or with the store's origin as either. The login is then no longer pending.
    bool take(const std::string& origin, const std::string& referer,
              Clock::time_point now = Clock::now());

    // "scheme://host[:port]" of an absolute address, lower case; "" when it has none.
    static std::string originOf(const std::string& address);

private:
    std::mutex mutex_;  // guards the members below
    bool pending_ = false;
    std::string storeOrigin_;
    Clock::time_point deadline_;
};
