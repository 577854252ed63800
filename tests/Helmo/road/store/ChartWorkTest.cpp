// The store's chart work through the running program with the real card plug-in: a new
// version is staged and replaces the installed chart only after the clients let it go; a
// release holds only its own chart and ends at the time-out; downloads pause and resume
// where they stopped; the old-chart and dealer clean-ups remove charts.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "StoreFixture.h"

namespace StoreTest {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string charts() { return RunningProgram::instance().downloadFolder(); }

Json chart(const char* code, const char* status, const std::vector<std::string>& files) {
    return {{"code", code}, {"name", code},     {"description", code}, {"type", "chart"},
            {"delivery", "download"}, {"status", status}, {"version", "1"}, {"path", code},
            {"files", files}};
}

// The test catalogue with this test's products for its lifetime.
struct Products {
    explicit Products(const Json& products, const Json& extra = Json::object()) {
        RunningProgram::instance().writeCatalogue(extra, products);
    }
    ~Products() { RunningProgram::instance().writeCatalogue(); }
};

std::vector<Json> ofCode(const std::vector<Json>& messages, const std::string& code) {
    std::vector<Json> found;
    for (const Json& message : messages)
        if (message.value("code", "") == code) found.push_back(message);
    return found;
}

// Waits until client has count messages of mid about code.
std::vector<Json> waitAbout(const AppClient& client, const std::string& mid, const std::string& code,
                            std::size_t count = 1, int timeoutMs = 20000) {
    std::vector<Json> found;
    ServerTest::waitFor([&] {
        found = ofCode(client.messages(mid), code);
        return found.size() >= count;
    }, timeoutMs);
    return found;
}

// Downloads and installs a chart the first time: client sees it added.
void downloadAndWait(AppClient& client, const std::string& code) {
    ASSERT_EQ(commandBody("/dvcmd/download?prod=" + code + "&delivery=download"),
              "{\"product\":\"" + code + "\"}");
    ASSERT_EQ(waitAbout(client, "add_prod", code).size(), 1u);
    client.forget();
}

TEST(ChartWork, NewVersionReplacesTheChartOnlyAfterTheReleaseAndFailuresLeaveIt) {
    RunningProgram& program = RunningProgram::instance();
    program.writeStoreFile("S1/a.crt", 300, 'a');
    program.writeStoreFile("S1/b.crt", 200, 'a');
    Products products(Json::array({chart("S1", "ready", {"S1/a.crt", "S1/b.crt"})}));
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    downloadAndWait(client, "S1");

    program.writeStoreFile("S1/a.crt", 300, 'b');
    ASSERT_EQ(commandBody("/dvcmd/download?prod=S1&delivery=download"), "{\"product\":\"S1\"}");
    ASSERT_EQ(waitAbout(client, "release_prod", "S1").size(), 1u);
    // Staged while the client still holds the installed version.
    EXPECT_EQ(readAll(charts() + "/S1/a.crt"), std::string(300, 'a'));
    EXPECT_EQ(readAll(charts() + "/.download/S1/S1/a.crt"), std::string(300, 'b'));
    ASSERT_TRUE(client.send(R"({"mid":"release_prod_confirm"})"));
    ASSERT_EQ(waitAbout(client, "add_prod", "S1").size(), 1u);
    EXPECT_EQ(readAll(charts() + "/S1/a.crt"), std::string(300, 'b'));
    EXPECT_FALSE(fs::exists(charts() + "/.download/S1"));

    // A download that fails leaves the installed chart as it was.
    program.writeStoreFile("S1/a.crt", 300, 'c');
    fs::remove(program.storeFolder() + "/files/S1/b.crt");
    client.forget();
    ASSERT_EQ(commandBody("/dvcmd/download?prod=S1&delivery=download"), "{\"product\":\"S1\"}");
    std::vector<Json> failed;
    ASSERT_TRUE(ServerTest::waitFor([&] {
        failed = ofCode(client.messages("progress"), "S1");
        return !failed.empty() && failed.back()["status"] == "fileerror";
    }));
    EXPECT_EQ(readAll(charts() + "/S1/a.crt"), std::string(300, 'b'));
    EXPECT_EQ(readAll(charts() + "/S1/b.crt"), std::string(200, 'a'));
    EXPECT_TRUE(client.messages("release_prod").empty());
}

// A client that never lets a chart go holds that chart only: map status, card requests and
// other products go on; work on the same chart waits; at the time-out the installation
// gives up, the chart stays as it was and the next work on it takes its turn.
TEST(ChartWork, AHeldReleaseHoldsOnlyItsChartUntilTheTimeOut) {
    RunningProgram& program = RunningProgram::instance();
    program.writeStoreFile("H1/a.crt", 100, 'a');
    program.writeStoreFile("H2/a.crt", 100, 'z');
    Products products(Json::array({chart("H1", "ready", {"H1/a.crt"}), chart("H2", "ready", {"H2/a.crt"})}));
    AppClient holder;
    ASSERT_TRUE(holder.waitGreeted());
    downloadAndWait(holder, "H1");
    program.writeStoreFile("H1/a.crt", 100, 'b');
    ASSERT_EQ(commandBody("/dvcmd/download?prod=H1&delivery=download"), "{\"product\":\"H1\"}");
    ASSERT_EQ(waitAbout(holder, "release_prod", "H1").size(), 1u);

    auto removal = std::async(std::launch::async, [] { return commandBody("/dvcmd/remove?prod=H1&delivery=download"); });
    const Json status = Json::parse(commandBody("/dvcmd/mapstatus?mode=l"), nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_NE(status.dump().find("\"H1\""), std::string::npos);
    const std::string devices = command("/dvcmd/enumeratedevices?operationCode=held-list&callback=cb");
    EXPECT_NE(devices.find(program.cardRoot()), std::string::npos) << devices;
    ASSERT_EQ(commandBody("/dvcmd/download?prod=H2&delivery=download"), "{\"product\":\"H2\"}");
    ASSERT_EQ(waitAbout(holder, "add_prod", "H2").size(), 1u);
    // All of that was served while H1 was still held: its installation has not ended.
    EXPECT_TRUE(ofCode(holder.messages("progress"), "H1").empty() ||
                ofCode(holder.messages("progress"), "H1").back()["status"] != "ready");
    EXPECT_EQ(removal.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The time-out: the installation gives up, then the removal asks for its release.
    ASSERT_EQ(waitAbout(holder, "release_prod", "H1", 2, 3 * RunningProgram::RELEASE_TIMEOUT_MS).size(), 2u);
    EXPECT_EQ(readAll(charts() + "/H1/a.crt"), std::string(100, 'a'));
    ASSERT_TRUE(holder.send(R"({"mid":"release_prod_confirm"})"));
    EXPECT_EQ(removal.get(), "{\"product\":\"H1\"}");
    EXPECT_FALSE(fs::exists(charts() + "/H1/a.crt"));
    AppClient late;
    EXPECT_TRUE(late.waitGreeted());
}

TEST(ChartWork, PausedDownloadReportsItAndResumesWhereItStopped) {
    constexpr std::size_t FILE_BYTES = 256 * 1024;
    RunningProgram& program = RunningProgram::instance();
    std::vector<std::string> files;
    for (char name = '1'; name <= '4'; ++name) {
        files.push_back(std::string("L1/") + name + ".crt");
        program.writeStoreFile(files.back(), FILE_BYTES, name);
    }
    // Four seconds of copying at this pace.
    Json large = chart("L1", "available", files);
    large["copyRate"] = FILE_BYTES;
    Products products(Json::array({large}));
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    ASSERT_EQ(commandBody("/dvcmd/download?prod=L1&delivery=download"), "{\"product\":\"L1\"}");
    ASSERT_TRUE(ServerTest::waitFor([&] {
        for (const Json& notice : ofCode(client.messages("progress"), "L1"))
            if (notice["perc"] == "25") return true;
        return false;
    }));
    EXPECT_EQ(commandBody("/dvcmd/pause?prod=L1&delivery=download"), "{\"product\":\"L1\",\"status\":\"paused\"}");
    std::vector<Json> notices;
    ASSERT_TRUE(ServerTest::waitFor([&] {
        notices = ofCode(client.messages("progress"), "L1");
        return notices.back()["status"] == "paused";
    }));
    EXPECT_EQ(notices.back()["perc"], "0");
    std::uintmax_t staged = 0;
    for (const auto& entry : fs::recursive_directory_iterator(charts() + "/.download/L1"))
        if (entry.is_regular_file()) staged += entry.file_size();
    EXPECT_GE(staged, FILE_BYTES);
    EXPECT_LT(staged, 4 * FILE_BYTES);
    EXPECT_FALSE(fs::exists(charts() + "/L1"));

    client.forget();
    ASSERT_FALSE(commandBody("/dvcmd/resume?prod=L1").empty());
    ASSERT_EQ(waitAbout(client, "add_prod", "L1").size(), 1u);
    notices = ofCode(client.messages("progress"), "L1");
    ASSERT_GE(notices.size(), 3u);
    // Counted again from the bytes already there, not from the start.
    EXPECT_EQ(notices[0]["perc"], "0");
    EXPECT_EQ(notices[1]["perc"], std::to_string(staged * 100 / (4 * FILE_BYTES)));
    EXPECT_EQ(notices.back()["status"], "ready");
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(readAll(charts() + "/" + files[i]), std::string(FILE_BYTES, static_cast<char>('1' + i))) << i;
    EXPECT_FALSE(fs::exists(charts() + "/.download/L1"));
}

// The old-chart clean-up removes the charts the store calls expired, each after its release.
TEST(ChartWork, OldChartCleanUpRemovesExpiredCharts) {
    RunningProgram& program = RunningProgram::instance();
    program.writeStoreFile("O1/o.crt", 10, 'o');
    program.writeStoreFile("K1/k.crt", 10, 'k');
    Products products(Json::array({chart("O1", "expired", {"O1/o.crt"}), chart("K1", "ready", {"K1/k.crt"})}));
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    downloadAndWait(client, "O1");
    downloadAndWait(client, "K1");
    ASSERT_TRUE(client.send(R"({"mid":"delete_old_charts"})"));
    ASSERT_EQ(waitAbout(client, "release_prod", "O1").size(), 1u);
    ASSERT_TRUE(client.send(R"({"mid":"release_prod_confirm"})"));
    const std::vector<Json> answer = client.waitFor("delete_old_charts_rsp");
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0]["result"]["status"], "success");
    EXPECT_FALSE(fs::exists(charts() + "/O1/o.crt"));
    EXPECT_TRUE(fs::exists(charts() + "/K1/k.crt"));
    EXPECT_TRUE(ofCode(client.messages("release_prod"), "K1").empty());
}

// A dealer's clean-up has the card plug-in remove every chart: it asks the store for an
// unscheduling and a removal of each, and the installed chart goes after its release.
TEST(ChartWork, DealerCleanUpRemovesEveryChartThroughThePlugIn) {
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    downloadAndWait(client, "P1");
    const std::size_t before = journal().size();
    const unsigned short port = RunningProgram::instance().webPort();
    const std::string body = R"({"files":[]})";
    const std::string answer = ServerTest::httpRequest(
        port, "POST /dvcmd/dealeraccountcleanup HTTP/1.1\r\n" + ServerTest::ownPage(port) +
                  "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_NE(answer.find("\"success\""), std::string::npos) << answer;
    // Each chart is released in turn (P1 and P2, in either order).
    for (std::size_t count = 1; count <= 2; ++count) {
        ASSERT_EQ(client.waitFor("release_prod", count).size(), count);
        ASSERT_TRUE(client.send(R"({"mid":"release_prod_confirm"})"));
    }
    ASSERT_TRUE(ServerTest::waitFor([] { return !fs::exists(charts() + "/P1/P1_a.crt"); }));
    // Each chart of the core's products (the catalogue's P1 and P2 among them), nothing else.
    for (const char* tag : {"UnscheduleDownload", "RemoveChart"}) {
        std::vector<std::string> codes;
        for (const Json& asked : journalAfter(before, tag, 2)) {
            codes.push_back(asked["productIdentifier"]["productCode"]);
            EXPECT_EQ(asked["flags"], 1) << tag;
        }
        for (const char* code : {"P1", "P2"})
            EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << tag << " " << code;
        for (const char* other : {"BG1", "T1", "A1", "U1"})
            EXPECT_EQ(std::find(codes.begin(), codes.end(), other), codes.end()) << tag << " " << other;
    }
}

}  // namespace
}  // namespace StoreTest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new StoreTest::RunningProgram(KORDO_PLUGIN));
    return RUN_ALL_TESTS();
}
