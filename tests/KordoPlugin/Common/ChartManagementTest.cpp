// Chart removal through a card listener: charts only, unschedule before remove, the
// weather cache with its companions, and nothing deleted without a weather path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "Common/KordoPluginListeners.h"
#include "Drovane/Drovane.h"
#include "Drovane/DrovaneContext.h"
#include "Drovane/Root.h"
#include "TestSupport.h"

namespace {

// The context is shared by the whole process, so each test sets both the products and the weather
// path, replacing what an earlier test left. Both change within one acquire and release.
void setContext(const std::vector<Drovane::Product::Info>& products, const std::string& weather) {
    Drovane::DrovaneContext& context = Drovane::DrovaneContext::instance();
    context.acquire();
    context.setProducts(products);
    Drovane::DrovaneContext::WeatherDescriptor descriptor;
    descriptor.setPath(weather);
    context.setWeatherDescriptor(descriptor);
    context.release();
}

// "Tag code" of each journal line, in order.
std::vector<std::string> submitted(const std::string& journal) {
    std::vector<std::string> out;
    for (const auto& line : KordoTest::readLines(journal)) {
        std::string entry;
        // The quotes are part of the search, so a longer name that merely contains a tag or code
        // does not match.
        for (const char* tag : {"UnscheduleDownload", "RemoveChart"})
            if (line.find("\"" + std::string(tag) + "\"") != std::string::npos) entry = tag;
        for (const char* code : {"P1", "P2", "W1"})
            if (line.find("\"" + std::string(code) + "\"") != std::string::npos) entry += std::string(" ") + code;
        // Pushed even when nothing matched, so an unexpected journal line still shows up as an
        // extra entry.
        out.push_back(entry);
    }
    return out;
}

}  // namespace

TEST(KordoChartManagement, RemovesWeatherCacheThenEveryChartInProductOrder) {
    KordoTest::TempDir dir;
    const std::string journal = dir / "journal.log";
    ::setenv("DROVANE_JOURNAL", journal.c_str(), 1);
    const std::string weather = dir / "w.dat";
    // The empty suffix stands for the cache file itself, next to its two companions.
    for (const char* suffix : {"", ".bak", ".lock"}) KordoTest::writeFile(weather + suffix, "w");
    // The kinds "Chart" and "charts" check that the match is exact. A request for P3 or P4 would
    // add a journal entry with a tag but no code and break the comparison below.
    setContext({{"P1", "chart", "D1"}, {"W1", "weather", "D9"}, {"P2", "chart", "D2"},
                {"P3", "Chart", "D3"}, {"P4", "charts", "D4"}},
               weather);

    Kavel::PriorityEventManager manager(false);
    Drovane::EventListeners::WriteCardEventListener listener(&manager);
    listener.setHost(Drovane::Root::getDrovane());
    listener.removeAll();

    for (const char* suffix : {"", ".bak", ".lock"}) EXPECT_FALSE(KordoTest::exists(weather + suffix));
    // W1 must not appear: the weather product loses its files but gets no request.
    EXPECT_EQ(submitted(journal), (std::vector<std::string>{"UnscheduleDownload P1", "RemoveChart P1",
                                                            "UnscheduleDownload P2", "RemoveChart P2"}));

    // Expired charts stay; without a host nothing is submitted.
    listener.removeExpiredCharts();
    listener.setHost(nullptr);
    listener.removeAllCharts();
    // Still the four lines from removeAll, two requests for each of two charts.
    EXPECT_EQ(submitted(journal).size(), 4u);
}

TEST(KordoChartManagement, NoWeatherPathDeletesNothingInTheWorkingFolder) {
    KordoTest::TempDir dir;
    const std::string before = std::filesystem::current_path().string();
    // With an empty weather path, appending the suffixes would give ".bak" and ".lock", which are
    // relative names. The test therefore works inside the folder that holds such files, where a
    // wrong delete would hit them.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    KordoTest::writeFile(dir / ".bak", "not ours");
    KordoTest::writeFile(dir / ".lock", "not ours");
    setContext({}, "");

    Kavel::PriorityEventManager manager(false);
    Drovane::EventListeners::CardInfoEventListener listener(&manager);
    listener.removeWeatherDescriptor();
    EXPECT_TRUE(KordoTest::exists(dir / ".bak"));
    EXPECT_TRUE(KordoTest::exists(dir / ".lock"));
    // The working folder belongs to the process, so it is put back for later tests. The checks
    // above are EXPECTs, so a failed one still reaches this line.
    ASSERT_EQ(::chdir(before.c_str()), 0);
}
