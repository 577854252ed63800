/*
 * Keeps at most one awaited login, as an origin and a deadline under one mutex: open sets both,
 * and take measures a request against them. originOf brings both sides to one form, so that plain
 * string equality compares them.
 */
#include "core/SocialLoginReturn.h"

#include "Gondal/Converter.h"

constexpr std::chrono::minutes SocialLoginReturn::WINDOW;

void SocialLoginReturn::open(const std::string& storeAddress, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    storeOrigin_ = originOf(storeAddress);
    deadline_ = now + WINDOW;
    pending_ = true;
}

// A refused request leaves the login pending, so the real return can still follow it; only an
// accepted one clears pending_.
bool SocialLoginReturn::take(const std::string& origin, const std::string& referer,
                             Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending_ || now > deadline_) return false;
    const bool fromNowhere = origin.empty() && referer.empty();
    // Without the test for an empty storeOrigin_, a header without an origin would also reduce to
    // "" and count as the store.
    const bool fromStore = !storeOrigin_.empty() &&
                           (originOf(origin) == storeOrigin_ ||
                            (origin.empty() && originOf(referer) == storeOrigin_));
    if (!fromNowhere && !fromStore) return false;
    pending_ = false;
    return true;
}

std::string SocialLoginReturn::originOf(const std::string& address) {
    const std::string::size_type scheme = address.find("://");
    if (scheme == std::string::npos || scheme == 0) return std::string();
    const std::string::size_type end = address.find_first_of("/?#", scheme + 3);
    if (end == scheme + 3) return std::string();
    return Gondal::Converter::lowerCase(address.substr(0, end));
}
