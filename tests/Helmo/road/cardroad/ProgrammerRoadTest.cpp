// The programmer's road end to end: browser commands over HTTP (JSONP, from the program's
// own page) through the running main program, the core library stand-in, the real card
// plug-in, its command layer, the driver and the simulated USB bus to a simulated
// programmer, and back. The programmers are plugged, unplugged and upset while the program
// runs through the simulation's control socket (KORDO_USB_SIM_CONTROL).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "CardRoadFixture.h"
#include "Ruvel/Utils/Base64.h"
#include "TestFiles.h"
#include "servers/WebServerEventHandler.h"
#include "usbsim/SimControl.h"

using namespace CardRoad;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using TestSupport::chartFile;
using TestSupport::readFile;
using TestSupport::writeFile;

const std::string JSONP = WebServerEventHandler::JSONP_HEADER;
const std::string PROGRAMMER = "Kordo Tamrin USB 2.0 (instance 0)";
const std::string PROGRAMMER_QUERY = "Kordo%20Tamrin%20USB%202.0%20(instance%200)";

// The test's own folder: the control socket and the SD card's files.
std::string& simFolder() {
    static std::string folder;
    return folder;
}
std::string controlSocket() { return simFolder() + "/sim.sock"; }
std::string sdFolder() { return simFolder() + "/sd"; }

std::string sim(const std::string& command) {
    return usbsim::SimControl::send(controlSocket(), command);
}

json jsonp(const std::string& answer) {
    const std::string open = JSONP + "cb([";
    if (answer.compare(0, open.size(), open) != 0 || answer.size() < open.size() + 3) return json();
    return json::parse(answer.substr(open.size(), answer.size() - open.size() - 3), nullptr, false);
}

json get(const std::string& target) { return jsonp(command(target + "&callback=cb")); }

// The status of the programmer in the device list; "" when it is not listed.
std::string programmerStatus() {
    const json list = get("/dvcmd/enumeratedevices?operationCode=list");
    if (!list.is_object()) return "";
    for (const auto& device : list["deviceList"]) {
        if (device["deviceName"] == PROGRAMMER) return device["status"];
    }
    return "";
}

// Plugs a programmer (a KORDO_USB_SIM entry for link 0) and waits until the list shows it
// ready (the plug-in looks for programmers every 2 s).
void plug(const std::string& options) {
    // The socket opens when the plug-in starts looking for programmers, at the first
    // card command.
    std::string reply;
    ServerTest::waitFor([&] {
        reply = sim("plug 0:" + options);
        if (reply.empty()) programmerStatus();
        return !reply.empty();
    }, 60000);
    ASSERT_EQ(reply, "ok");
    ASSERT_TRUE(ServerTest::waitFor([] { return programmerStatus() == "ready"; }, 60000));
}

// Polls the progress command until the record leaves its start words; its last status.
std::string finalStatus(const std::string& code, const std::string& initWord) {
    std::string status;
    ServerTest::waitFor([&] {
        const json record = get("/dvcmd/kordooperationprogress?operationCode=" + code);
        if (!record.is_object()) return false;
        status = record["status"];
        return status != initWord && status != "success" && status != "checking" &&
               status != "copying" && status != "verifying" && status != "checksumming" &&
               status != "erasing";
    }, 60000);
    return status;
}

std::string head(const std::string& slot, const std::string& code) {
    return R"({"device":)" + json(PROGRAMMER).dump() + R"(,"slot":")" + slot +
           R"(","cartridgeCode":"CC1","version":"1","operationCode":")" + code + R"(",)";
}

// Starts an operation with a body command; the answer names the progress page. The
// programmer posts an operation's final answer just before it is free again: each
// operation starts once the list shows it ready.
void startOperation(const std::string& name, const std::string& body) {
    ASSERT_TRUE(ServerTest::waitFor([] { return programmerStatus() == "ready"; }, 60000));
    const std::string answer = postCommand("/dvcmd/" + name + "?callback=cb", body);
    ASSERT_NE(answer.find("kordoOperationProgress.html?operationCode="), std::string::npos)
        << answer;
}

std::string program(const std::string& slot, const std::string& code, const json& files) {
    startOperation("program", head(slot, code) + R"("needsEject":false,"paths":[],"files":)" +
                                  files.dump() + "}");
    return finalStatus(code, "copying");
}

std::string verify(const std::string& slot, const std::string& code, const json& files) {
    startOperation("verifycard", head(slot, code) + R"("needsEject":false,"paths":[],"files":)" +
                                     files.dump() + "}");
    return finalStatus(code, "checking");
}

std::string checksum(const std::string& slot, const std::string& code, const json& files) {
    startOperation("checksumcard", head(slot, code) + R"("files":)" + files.dump() + "}");
    return finalStatus(code, "checking");
}

std::string erase(const std::string& slot, const std::string& code, const json& files) {
    startOperation("erasecard", head(slot, code) + R"("files":)" + files.dump() + "}");
    return finalStatus(code, "erasing");
}

// Asks at once: the answer may be "busy", or a failure the simulation was told to give.
json cardInfoNow(const std::string& slot, const std::string& code) {
    return get("/dvcmd/cardinfo?operationCode=" + code + "&device=" + PROGRAMMER_QUERY + "&slot=" + slot);
}

json cardInfo(const std::string& slot, const std::string& code) {
    EXPECT_TRUE(ServerTest::waitFor([] { return programmerStatus() == "ready"; }, 60000));
    return cardInfoNow(slot, code);
}

json readFiles(const std::string& code, const json& files) {
    EXPECT_TRUE(ServerTest::waitFor([] { return programmerStatus() == "ready"; }, 60000));
    return jsonp(postCommand("/dvcmd/readfilesfromcard?callback=cb",
                             head("sd", code) + R"("files":)" + files.dump() + "}"));
}

std::string errorOf(const json& answer) {
    return answer.is_object() ? answer["result"].value("errorCode", "") : "no answer";
}

// One image file in the chart folder's download area of cartridge code CC1.
std::string image(const std::string& name, std::size_t size, unsigned seed) {
    const std::string bytes = chartFile(size, seed);
    writeFile(RunningProgram::instance().chartFolder() + "/CHARTS/CC1/" + name, bytes);
    return bytes;
}

json flashFile(const std::string& name) {
    return json::array({{{"sourceFile", name}, {"destinationPath", name}, {"headerSize", 0}}});
}

// Each test plugs its own programmer; it is unplugged and gone from the list afterwards.
class ProgrammerRoad : public ::testing::Test {
protected:
    void TearDown() override {
        sim("answer 0 normal");
        sim("release 0");
        sim("unplug 0");
        EXPECT_TRUE(ServerTest::waitFor([] { return programmerStatus().empty(); }, 60000));
        std::error_code ignored;
        fs::remove_all(sdFolder(), ignored);
        fs::create_directories(sdFolder());
    }
};

TEST_F(ProgrammerRoad, TwoBankNorCartridgeIsWrittenVerifiedChecksummedDescribedAndErased) {
    plug("tqc=nor:4194304:89A2:0:4194304:89A2:0");
    const std::string bytes = image("img.korb", 100000, 1);
    EXPECT_EQ(program("tqc", "n-w", flashFile("img.korb")), "completed");
    EXPECT_EQ(verify("tqc", "n-v", flashFile("img.korb")), "completed");
    EXPECT_EQ(checksum("tqc", "n-k", json::array()), "completed");

    const json info = cardInfo("tqc", "n-i");
    ASSERT_EQ(errorOf(info), "success") << info.dump();
    EXPECT_EQ(info["cardType"], "nor_tesca");
    EXPECT_EQ(info["physicalSize"], "8388608");
    EXPECT_TRUE(Ruvel::Utils::base64_decode(info["firstBlock"].get<std::string>()) ==
                bytes.substr(0, 1024));

    // Both banks are erased: a blank card fails its checksum as it should.
    EXPECT_EQ(erase("tqc", "n-x", json::array()), "completed");
    EXPECT_EQ(checksum("tqc", "n-k2", json::array()), "fail");
}

TEST_F(ProgrammerRoad, NandCartridgeWithBadBlocksAtItsEndErasesAndChecksumsWithinItsCard) {
    plug("tqc=nand:4194304:131072:2048:30+31");
    EXPECT_EQ(checksum("tqc", "d-k0", json::array()), "fail");
    EXPECT_EQ(erase("tqc", "d-x", json::array()), "completed");
    EXPECT_EQ(checksum("tqc", "d-k1", json::array()), "fail");
    image("img.korb", 200000, 2);
    EXPECT_EQ(program("tqc", "d-w", flashFile("img.korb")), "completed");
    EXPECT_EQ(checksum("tqc", "d-k2", json::array()), "completed");
}

TEST_F(ProgrammerRoad, SdCardIsWrittenVerifiedChecksummedReadListedAndErased) {
    plug("sd=" + sdFolder());
    ASSERT_EQ(sim("label 0 CHART CARD"), "ok");
    const std::string a = image("a.korb", 5000, 3), b = image("b.korb", 70000, 4);
    const json files = json::array(
        {{{"sourceFile", "a.korb"}, {"destinationPath", "CHARTS/a.korb"}, {"headerSize", 0}},
         {{"sourceFile", "b.korb"}, {"destinationPath", "CHARTS/EU/b.korb"}, {"headerSize", 0}}});
    EXPECT_EQ(program("sd", "s-w", files), "completed");
    EXPECT_TRUE(readFile(sdFolder() + "/CHARTS/a.korb") == a);
    EXPECT_TRUE(readFile(sdFolder() + "/CHARTS/EU/b.korb") == b);
    EXPECT_EQ(verify("sd", "s-v", files), "completed");
    EXPECT_EQ(checksum("sd", "s-k",
                       json::array({{{"filePath", "CHARTS/a.korb"}, {"headerSize", 0}},
                                    {{"filePath", "CHARTS/EU/b.korb"}, {"headerSize", 0}}})),
              "completed");

    const json read = readFiles("s-r", json::array({{{"filePath", "\\CHARTS\\EU\\b.korb"},
                                                     {"offset", 100}, {"length", 40}}}));
    ASSERT_EQ(errorOf(read), "success") << read.dump();
    EXPECT_EQ(Ruvel::Utils::base64_decode(read["files"][0]["content"].get<std::string>()),
              b.substr(100, 40));
    const json outside = readFiles("s-r2", json::array({{{"filePath", "\\CHARTS\\..\\..\\sim.sock"},
                                                        {"offset", 0}, {"length", 4}}}));
    EXPECT_EQ(errorOf(outside), "read_card_error") << outside.dump();

    // The volume label is no file of the card.
    const json info = cardInfo("sd", "s-i");
    ASSERT_EQ(errorOf(info), "success") << info.dump();
    EXPECT_EQ(info["cardType"], "sd");
    EXPECT_EQ(info["files"].size(), 2u) << info.dump();

    // A refused rename ends the write with its error: the chart waits under its staging
    // name and nothing takes its final name.
    ASSERT_EQ(sim("refuse-rename 0 1"), "ok");
    EXPECT_EQ(program("sd", "s-w2",
                      json::array({{{"sourceFile", "a.korb"}, {"destinationPath", "CHARTS/c.korb"}}})),
              "write_card_error");
    EXPECT_FALSE(fs::exists(sdFolder() + "/CHARTS/c.korb"));
    EXPECT_TRUE(readFile(sdFolder() + "/CHARTS/c.korb_TMP") == a);

    EXPECT_EQ(erase("sd", "s-x", json::array({"CHARTS/EU/b.korb"})), "completed");
    EXPECT_FALSE(fs::exists(sdFolder() + "/CHARTS/EU/b.korb"));
}

TEST_F(ProgrammerRoad, CancelDuringAWriteEndsAbortedBeforeTheFirstBlockIsWritten) {
    plug("tqc=nor");
    image("img.korb", 300000, 6);
    ASSERT_EQ(sim("hold 0 6B"), "ok");
    startOperation("program", head("tqc", "c-w") + R"("needsEject":false,"paths":[],"files":)" +
                                  flashFile("img.korb").dump() + "}");
    ASSERT_EQ(sim("wait-held 0"), "ok");
    command("/dvcmd/canceloperation?operationCode=c-w");
    // The core library serves the cancel ahead of any later request: once a later request
    // on the busy programmer is answered, the write has been told to stop.
    EXPECT_EQ(errorOf(cardInfoNow("tqc", "c-i")), "busy");
    ASSERT_EQ(sim("release 0"), "ok");
    // The record keeps running until the write's own end says "aborted".
    EXPECT_TRUE(ServerTest::waitFor([] {
        return get("/dvcmd/kordooperationprogress?operationCode=c-w").value("status", "") == "aborted";
    }, 60000));
    // The held-back first block was never written.
    const json info = cardInfo("tqc", "c-i2");
    ASSERT_EQ(errorOf(info), "success");
    EXPECT_EQ(Ruvel::Utils::base64_decode(info["firstBlock"].get<std::string>()),
              std::string(1024, '\xFF'));
}

// A request left unanswered: the driver gives it up after its time-out and the write ends
// with its error, or the programmer goes away and takes the request with it.
class ProgrammerGoesQuiet : public ProgrammerRoad, public ::testing::WithParamInterface<bool> {};

TEST_P(ProgrammerGoesQuiet, WriteEndsWithItsErrorAndTheRepluggedProgrammerWorks) {
    const bool unplugged = GetParam();
    plug("tqc=nor");
    image("img.korb", 300000, 7);
    ASSERT_EQ(sim("hold 0 6B"), "ok");
    startOperation("program", head("tqc", "q-w") + R"("needsEject":false,"paths":[],"files":)" +
                                  flashFile("img.korb").dump() + "}");
    ASSERT_EQ(sim("wait-held 0"), "ok");
    ASSERT_EQ(sim("answer 0 silent"), "ok");
    ASSERT_EQ(sim("release 0"), "ok");
    if (unplugged) {
        ASSERT_EQ(sim("unplug 0"), "ok");
    }
    EXPECT_EQ(finalStatus("q-w", "copying"), "write_card_error");

    // The program keeps answering; the quiet programmer leaves the list.
    if (!unplugged) {
        ASSERT_EQ(sim("unplug 0"), "ok");
    }
    EXPECT_TRUE(ServerTest::waitFor([] { return programmerStatus().empty(); }, 60000));
    plug("tqc=nor");
    EXPECT_EQ(program("tqc", "q-w2", flashFile("img.korb")), "completed");
    EXPECT_EQ(checksum("tqc", "q-k", json::array()), "completed");
}

INSTANTIATE_TEST_SUITE_P(Programmer, ProgrammerGoesQuiet, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& testInfo) {
                             return testInfo.param ? "Unplugged" : "StopsAnswering";
                         });

TEST_F(ProgrammerRoad, FailedTransfersAndGarbageAnswersEndWithAnErrorAndPassOver) {
    plug("sd=" + sdFolder());
    writeFile(sdFolder() + "/a.korb", chartFile(3000, 8));
    ASSERT_EQ(errorOf(cardInfo("sd", "g-i0")), "success");

    // The device list pings the programmer: the failures are set after the last list.
    ASSERT_EQ(sim("fail 0 1"), "ok");
    EXPECT_EQ(errorOf(cardInfoNow("sd", "g-i1")), "device_error");
    EXPECT_EQ(errorOf(cardInfoNow("sd", "g-i2")), "success");

    ASSERT_EQ(sim("answer 0 garbage"), "ok");
    const json garbled = cardInfoNow("sd", "g-i3");
    EXPECT_TRUE(garbled.is_object());
    EXPECT_NE(errorOf(garbled), "success") << garbled.dump();
    ASSERT_EQ(sim("answer 0 normal"), "ok");
    EXPECT_EQ(errorOf(cardInfo("sd", "g-i4")), "success");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string folder = (fs::temp_directory_path() / "programmer-road-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return 1;
    simFolder() = folder;
    fs::create_directories(sdFolder());
    ::unsetenv("KORDO_USB_SIM");
    ::setenv("KORDO_USB_SIM_CONTROL", controlSocket().c_str(), 1);
    ::testing::AddGlobalTestEnvironment(new RunningProgram(KORDO_PLUGIN, true));
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return result;
}
