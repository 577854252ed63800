// The whole card road: browser commands over HTTP (JSONP, sent from the program's own
// page) through the running main program, the core library stand-in and the real card
// plug-in to a card folder that the drive table names as a removable drive, and back.
// One card goes through list, program, verify, checksum, read files and erase, with the
// progress polled as the progress page does and the card's files checked byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CardRoadFixture.h"
#include "PercentEncoded.h"
#include "Ruvel/Utils/Base64.h"
#include "TestFiles.h"
#include "servers/WebServerEventHandler.h"

using namespace CardRoad;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using TestSupport::chartFile;
using TestSupport::readFile;
using TestSupport::writeFile;

const std::string JSONP = WebServerEventHandler::JSONP_HEADER;

// The text inside "cb([" ... ",])" of a JSONP answer; "" when the answer is not one.
std::string jsonpText(const std::string& answer) {
    const std::string open = JSONP + "cb([";
    if (answer.compare(0, open.size(), open) != 0 || answer.size() < open.size() + 3) return "";
    if (answer.compare(answer.size() - 3, 3, ",])") != 0) return "";
    return answer.substr(open.size(), answer.size() - open.size() - 3);
}

json jsonpDocument(const std::string& answer) {
    return json::parse(jsonpText(answer), nullptr, false);
}

// Polls the progress command until the record leaves the operation's Init word.
json pollUntilDone(const std::string& code, const std::string& initWord) {
    json record;
    ServerTest::waitFor([&] {
        record = jsonpDocument(command("/dvcmd/kordooperationprogress?operationCode=" + code +
                                       "&callback=cb"));
        return record.is_object() && record["status"] != initWord && record["status"] != "success";
    }, 60000);
    return record;
}

}  // namespace

TEST(CardRoadEndToEnd, ListProgramVerifyChecksumReadEraseOverHttp) {
    RunningProgram& program = RunningProgram::instance();
    const std::string a = chartFile(5000, 1), b = chartFile(70000, 2);
    writeFile(program.chartFolder() + "/CHARTS/CC1/a.korb", a);
    writeFile(program.chartFolder() + "/CHARTS/CC1/b.korb", b);

    // list: the card folder is the one device
    const json list =
        jsonpDocument(command("/dvcmd/enumeratedevices?operationCode=e2e-list&callback=cb"));
    ASSERT_TRUE(list.is_object()) << "no JSONP device list";
    ASSERT_EQ(list["deviceList"].size(), 1u) << list.dump();
    EXPECT_EQ(list["result"]["errorCode"], "success");
    const std::string device = list["deviceList"][0]["deviceName"];
    ASSERT_EQ(device.rfind(program.cardFolder(), 0), 0u) << device;
    std::string slot;
    if (!list["deviceList"][0]["slotList"].empty())
        slot = list["deviceList"][0]["slotList"][0]["slotName"];

    // program: the progress page at Init, then the poll until completed
    const std::string card = program.cardFolder();
    const std::string head = R"({"device":)" + json(device).dump() + R"(,"slot":)" +
                             json(slot).dump() + R"(,"cartridgeCode":"CC1","version":"1",)";
    std::string answer = postCommand(
        "/dvcmd/program?callback=cb",
        head + R"("operationCode":"e2e-w","needsEject":false,"paths":[],"files":[)"
               R"({"sourceFile":"a.korb","destinationPath":"CHARTS/a.korb"},)"
               R"({"sourceFile":"b.korb","destinationPath":"CHARTS/EU/b.korb"}]})");
    EXPECT_NE(jsonpText(answer).find(
                  "kordoOperationProgress.html?operationCode=e2e-w&progressFlag=copying"),
              std::string::npos)
        << answer;
    json record = pollUntilDone("e2e-w", "copying");
    EXPECT_EQ(record["status"], "completed") << record.dump();
    EXPECT_EQ(record["progress"], "100.000000");
    EXPECT_EQ(readFile(card + "/CHARTS/a.korb"), a);
    EXPECT_EQ(readFile(card + "/CHARTS/EU/b.korb"), b);

    // verify
    answer = postCommand(
        "/dvcmd/verifycard?callback=cb",
        head + R"("operationCode":"e2e-v","needsEject":false,"paths":[],"files":[)"
               R"({"sourceFile":"a.korb","destinationPath":"CHARTS/a.korb","headerSize":0},)"
               R"({"sourceFile":"b.korb","destinationPath":"CHARTS/EU/b.korb","headerSize":0}]})");
    EXPECT_NE(jsonpText(answer).find("operationCode=e2e-v&progressFlag=checking"),
              std::string::npos)
        << answer;
    EXPECT_EQ(pollUntilDone("e2e-v", "checking")["status"], "completed");

    // checksum, with the card paths as the page sends them (device prefix included)
    answer = postCommand("/dvcmd/checksumcard?callback=cb",
                         head + R"("operationCode":"e2e-k","files":[)"
                                R"({"filePath":)" + json(device + "CHARTS/a.korb").dump() +
                             R"(,"headerSize":0},{"filePath":"CHARTS/EU/b.korb","headerSize":0}]})");
    EXPECT_NE(jsonpText(answer).find("operationCode=e2e-k&progressFlag=checking"),
              std::string::npos)
        << answer;
    EXPECT_EQ(pollUntilDone("e2e-k", "checking")["status"], "completed");

    // read files: the bytes come back in the answer
    const json read = jsonpDocument(postCommand(
        "/dvcmd/readfilesfromcard?callback=cb",
        head + R"("operationCode":"e2e-r","files":[{"filePath":"CHARTS/EU/b.korb",)"
               R"("offset":100,"length":40}]})"));
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read["result"]["errorCode"], "success") << read.dump();
    ASSERT_EQ(read["files"].size(), 1u) << read.dump();
    EXPECT_EQ(Ruvel::Utils::base64_decode(read["files"][0]["content"].get<std::string>()),
              b.substr(100, 40));

    // erase
    answer = postCommand("/dvcmd/erasecard?callback=cb",
                         head + R"("operationCode":"e2e-x","files":["CHARTS/EU/b.korb"]})");
    EXPECT_NE(jsonpText(answer).find("operationCode=e2e-x&progressFlag=erasing"),
              std::string::npos)
        << answer;
    EXPECT_EQ(pollUntilDone("e2e-x", "erasing")["status"], "completed");
    EXPECT_FALSE(fs::exists(card + "/CHARTS/EU/b.korb"));
    EXPECT_EQ(readFile(card + "/CHARTS/a.korb"), a);
}

TEST(CardRoadEndToEnd, CardInfoListsEveryFileWithItsSizeEscapesIncludedOverHttp) {
    RunningProgram& program = RunningProgram::instance();
    const std::string folder = program.cardFolder() + "/NAMES";
    // The card is shared by the suite's tests: the folder goes however this one ends.
    struct RemovedAtEnd {
        const std::string& path;
        ~RemovedAtEnd() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removed{folder};
    fs::create_directories(folder);
    // name on the card -> the path's end the answer gives (bytes that are no UTF-8 become
    // U+FFFD), with a size of its own each
    const std::vector<std::pair<std::string, std::string>> names = {
        {"plain.korb", "plain.korb"},
        {"q\"uote.korb", "q\"uote.korb"},
        {"back\\slash.korb", "back\\slash.korb"},
        {"tab\tnew\nline\x01\x1f\x7f", "tab\tnew\nline\x01\x1f\x7f"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac.korb", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac.korb"},
        {"bad\xff\xc3.korb", "bad\xef\xbf\xbd\xef\xbf\xbd.korb"},
    };
    std::map<std::string, std::size_t> expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
        writeFile(folder + "/" + names[i].first, std::string(i * 3, 'x'));
        expected["/NAMES/" + names[i].second] = i * 3;
    }

    const json list =
        jsonpDocument(command("/dvcmd/enumeratedevices?operationCode=e2e-il&callback=cb"));
    ASSERT_TRUE(list.is_object() && list["deviceList"].size() == 1u) << list.dump();
    const std::string device = list["deviceList"][0]["deviceName"];
    const std::string query = TestSupport::percentEncoded(device);
    const std::string answer = command("/dvcmd/cardinfo?operationCode=e2e-i&device=" + query +
                                       "&slot=" + query + "&callback=cb");
    const json info = jsonpDocument(answer);
    ASSERT_TRUE(info.is_object()) << answer.substr(0, 300);
    EXPECT_EQ(info["result"]["errorCode"], "success") << info.dump();
    EXPECT_EQ(info["cardType"], "sd");
    std::map<std::string, std::size_t> listed;
    for (const json& file : info["files"]) {
        const std::string path = file["filePath"];
        const auto at = path.find("/NAMES/");
        if (at != std::string::npos)
            listed[path.substr(at)] = std::stoul(file["size"].get<std::string>());
    }
    EXPECT_EQ(listed, expected);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new RunningProgram(KORDO_PLUGIN, true));
    return RUN_ALL_TESTS();
}
