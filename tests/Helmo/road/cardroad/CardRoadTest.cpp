// The card road through the running main program, with a scripted card plug-in behind
// the core library stand-in (the operation code chooses the plug-in's answers, see
// ScriptedCardPlugin.cpp): what each browser command submits, the redirect and error
// pages, progress polling, the busy answer, cancel, bad input and script injection.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "CardRoadFixture.h"
#include "Ruvel/HTTPMessage.h"
#include "core/ApplicationContext.h"
#include "servers/WebServerEventHandler.h"

using namespace CardRoad;
using nlohmann::json;

namespace {

const std::string PLAIN = WebServerEventHandler::PLAIN_HEADER;

// Ends a held operation of the scripted plug-in with success.
void finishHeld(const std::string& code) {
    void* plugin = ::dlopen(SCRIPTED_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(plugin, nullptr) << "the core library has not loaded the scripted plug-in";
    auto finish = reinterpret_cast<void (*)(const char*)>(::dlsym(plugin, "scriptedCardFinish"));
    ASSERT_NE(finish, nullptr);
    finish(code.c_str());
    ::dlclose(plugin);
}

std::string progressPage(const std::string& code, const std::string& word) {
    return "kordoOperationProgress.html?operationCode=" + code + "&progressFlag=" + word +
           "&showProgressBar=true";
}

std::string errorPage(const std::string& code) {
    return "kordoOperationError.html?operationCode=" + code;
}

std::string programBody(const std::string& code) {
    return R"({"operationCode":")" + code + R"(","cartridgeCode":"C1","version":"1",)"
           R"("device":"/media/card/","slot":"sd","needsEject":false,"paths":[],)"
           R"("files":[{"sourceFile":"a.bin","destinationPath":"a.bin"}]})";
}

}  // namespace

// Each browser command reaches the core library as its request, with the browser's
// parameters as the command gave them (paths stripped of the device only where due).
TEST(CardRoad, EachCommandSubmitsItsRequestWithTheBrowsersParameters) {
    ServerTest::LogCapture log(3);
    const struct {
        std::string method, target, body, tag, code;
        json fields;
    } cases[] = {
        {"GET", "/dvcmd/cardinfo?operationCode=run-ci1&device=%2Fmedia%2Fcard%2F&slot=sd", "",
         "CardInfo", "run-ci1", {{"device", "/media/card/"}, {"slot", "sd"}}},
        {"GET", "/dvcmd/enumeratedevices?operationCode=run-en1", "", "EnumerateDevices",
         "run-en1", json::object()},
        {"POST", "/dvcmd/program",
         R"({"operationCode":"run-w1","cartridgeCode":"EN-C101","version":"2024",)"
         R"("device":"/media/card/","slot":"sd","needsEject":true,"paths":["Charts","Maps"],)"
         R"("files":[{"sourceFile":"A.IMG","destinationPath":"/media/card/CHARTS/A.IMG"},)"
         R"({"sourceFile":"B.IMG","destinationPath":"CHARTS/B.IMG"}]})",
         "WriteCard", "run-w1",
         {{"files2Write",
           {{"cartridgeCode", "EN-C101"}, {"device", "/media/card/"}, {"slot", "sd"},
            {"version", "2024"}, {"paths", {"Charts", "Maps"}}, {"needsEject", true},
            {"files",
             {{{"sourcePath", "A.IMG"}, {"destinationPath", "/media/card/CHARTS/A.IMG"}},
              {{"sourcePath", "B.IMG"}, {"destinationPath", "CHARTS/B.IMG"}}}}}}}},
        {"POST", "/dvcmd/checksumcard",
         R"({"operationCode":"run-k1","device":"/media/card/","slot":"sd","files":[)"
         R"({"filePath":"/media/card/CHARTS/A.IMG","headerSize":4294967297},)"
         R"({"filePath":"/other/X.IMG","headerSize":16}]})",
         "ChecksumCard", "run-k1",
         {{"files2Checksum",
           {{"device", "/media/card/"}, {"slot", "sd"},
            {"files", {{{"path", "CHARTS/A.IMG"}, {"headerSize", 1}},
                       {{"path", "/other/X.IMG"}, {"headerSize", 16}}}}}}}},
        {"POST", "/dvcmd/erasecard",
         R"({"operationCode":"run-x1","device":"/media/card/","slot":"sd",)"
         R"("files":["/media/card/a/b.dat","f.dat"]})",
         "EraseCard", "run-x1",
         {{"files2Erase",
           {{"device", "/media/card/"}, {"slot", "sd"}, {"files", {"a/b.dat", "f.dat"}}}}}},
        {"POST", "/dvcmd/readfilesfromcard",
         R"({"operationCode":"run-r1","device":"/media/card/","slot":"sd","files":[)"
         R"({"filePath":"/media/card/KEY.DAT","offset":-1,"length":4294967296}]})",
         "ReadFilesFromCard", "run-r1",
         {{"files2Read",
           {{"device", "/media/card/"}, {"slot", "sd"},
            {"files", {{{"path", "KEY.DAT"}, {"offset", 4294967295u}, {"length", 0}}}}}}}},
        {"POST", "/dvcmd/verifycard",
         R"({"operationCode":"run-v1","cartridgeCode":"C1","version":"7","device":"/media/card/",)"
         R"("slot":"sd","needsEject":false,"paths":["P"],)"
         R"("files":[{"sourceFile":"A.IMG","destinationPath":"A.IMG","headerSize":128}]})",
         "VerifyCard", "run-v1",
         {{"cartridgeCode", "C1"}, {"device", "/media/card/"}, {"slot", "sd"},
          {"paths", {"P"}}, {"needsEject", false},
          {"files2Verify",
           {{"cartridgeCode", "C1"}, {"version", "7"}, {"device", "/media/card/"},
            {"slot", "sd"}, {"paths", {"P"}},
            {"files",
             {{{"headerSize", 128}, {"sourcePath", "A.IMG"}, {"destinationPath", "A.IMG"}}}}}}}},
        {"POST", "/dvcmd/checkavailablemaps",
         R"({"operationCode":"run-m1","maps":[{"cartridgeCode":"C1","version":null,)"
         R"("paths":["P"],"files":["F1","F2"]},{"cartridgeCode":"C2","version":"7",)"
         R"("paths":[],"files":[]}]})",
         "CheckAvailableMaps", "run-m1",
         {{"maps2Check",
           {{{"cartridgeCode", "C1"}, {"version", ""}, {"paths", {"P"}}, {"files", {"F1", "F2"}}},
            {{"cartridgeCode", "C2"}, {"version", "7"}, {"paths", json::array()},
             {"files", json::array()}}}}}},
        {"GET", "/dvcmd/canceloperation?operationCode=run-none1", "", "CancelOperation",
         "run-none1", json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string answer =
            c.method == "GET" ? command(c.target) : postCommand(c.target, c.body);
        EXPECT_EQ(answer.substr(0, PLAIN.size()), PLAIN);
        EXPECT_FALSE(bodyOf(answer).empty());
        json entry = journalEntry(c.tag, "operationCode", c.code);
        ASSERT_FALSE(entry.is_null()) << "no " << c.tag << " request";
        for (const auto& field : c.fields.items()) EXPECT_EQ(entry[field.key()], field.value());
    }
    // The dealer clean-up passes its paths unchanged and is answered at once.
    const std::string cleanup =
        postCommand("/dvcmd/dealeraccountcleanup", R"({"files":["/media/card/A","B"]})");
    EXPECT_EQ(cleanup, PLAIN + R"({"result":{"status":"success","description":""}})");
    json entry = journalEntry("DealerAccountCleanup", "tag", "DealerAccountCleanup");
    EXPECT_EQ(entry["files2Erase"]["files"], json({"/media/card/A", "B"}));

    // The logged type follows the fixed text as each listener writes it.
    EXPECT_TRUE(log.contains("GOT TYPENEW_REQUEST.program"));
    EXPECT_TRUE(log.contains("GOT TYPE NEW_REQUEST.cardinfo"));
    EXPECT_TRUE(log.contains("GOT TYPE NEW_REQUEST.erasecard"));
}

// A long operation answers its command with the progress page at Init; the page's poll
// then reads the record through Init, progress and completion.
TEST(CardRoad, ProgressPageAtInitThenPollingUntilCompleted) {
    const std::string answer = postCommand("/dvcmd/program", programBody("hold-p1"));
    EXPECT_EQ(answer, PLAIN + expectedPage(progressPage("hold-p1", "copying")));
    // The page is answered at Init; the progress answer behind it may still be on its way.
    const std::string afterProgress =
        R"({"status":"copying","operationCode":"hold-p1","progress":"25.000000",)"
        R"("description":"","file_name":"a.bin"})";
    ServerTest::waitFor([&] { return progressOf("hold-p1") == afterProgress; }, 20000);
    EXPECT_EQ(progressOf("hold-p1"), afterProgress);
    finishHeld("hold-p1");
    ASSERT_TRUE(waitForStatus("hold-p1", "completed"));
    EXPECT_EQ(progressOf("hold-p1"),
              R"({"status":"completed","operationCode":"hold-p1","progress":"100.000000",)"
              R"("description":"","file_name":"a.bin"})");
    json signal = journalEntry("SignalDealerOperationStatus", "operationCode", "hold-p1");
    EXPECT_EQ(signal["status"], "completed");

    // Each long operation shows its Init word; the erase page always says "erasing".
    const struct {
        std::string target, body, code, word;
    } pages[] = {
        {"/dvcmd/verifycard", R"({"operationCode":"run-pv","device":"d","slot":"s"})", "run-pv",
         "checking"},
        {"/dvcmd/checksumcard", R"({"operationCode":"run-pk","device":"d","slot":"s"})",
         "run-pk", "checking"},
        {"/dvcmd/erasecard", R"({"operationCode":"run-px","device":"d","slot":"s"})", "run-px",
         "erasing"},
    };
    for (const auto& page : pages) {
        EXPECT_EQ(postCommand(page.target, page.body),
                  PLAIN + expectedPage(progressPage(page.code, page.word)));
        EXPECT_TRUE(waitForStatus(page.code, "completed")) << page.code;
    }
    const json notFound = json::parse(progressOf("never-started"));
    EXPECT_EQ(notFound["status"], "operation_not_found");
    EXPECT_EQ(notFound["operationCode"], "never-started");
}

// A failure before Init answers with the error page and leaves the error in the record;
// a failure after Init leaves the progress page as the only answer.
TEST(CardRoad, FailureBeforeInitGivesTheErrorPage) {
    EXPECT_EQ(postCommand("/dvcmd/program", programBody("fail-e1")),
              PLAIN + expectedPage(errorPage("fail-e1")));
    EXPECT_EQ(progressOf("fail-e1"),
              R"({"status":"file_not_found","operationCode":"fail-e1","progress":"0.000000",)"
              R"("description":"Files not found, write not started","file_name":""})");
    EXPECT_EQ(journalEntry("SignalDealerOperationStatus", "operationCode", "fail-e1")["status"],
              "file_not_found");

    EXPECT_EQ(postCommand("/dvcmd/checksumcard", R"({"operationCode":"late-e2"})"),
              PLAIN + expectedPage(progressPage("late-e2", "checking")));
    EXPECT_TRUE(waitForStatus("late-e2", "write_error"));
}

// A query on a busy device names the running operation; the refused query's own record
// is completed.
TEST(CardRoad, BusyDeviceAnswersWithTheRunningOperation) {
    // "0" sorts this write before every other record of the registry.
    ASSERT_EQ(postCommand("/dvcmd/program", programBody("0hold-b1")),
              PLAIN + expectedPage(progressPage("0hold-b1", "copying")));
    EXPECT_EQ(command("/dvcmd/cardinfo?operationCode=busy-c1&device=d&slot=s"),
              PLAIN + R"({"operationCode":"busy-c1","result":{"errorCode":"busy",)"
                      R"("operationName":"WriteCardInit","operationCode":"0hold-b1"}})");
    EXPECT_EQ(ApplicationContext::getInstance().getOperationProgress("busy-c1").status,
              "completed");
    finishHeld("0hold-b1");
    EXPECT_TRUE(waitForStatus("0hold-b1", "completed"));
}

// The cancel command is answered at once; the stopped write's record ends "aborted". A
// cancel that finds nothing running leaves a stored failure as it is, and the cancel's own
// answer never marks a record completed.
TEST(CardRoad, CancelIsAnsweredAtOnceAndTheRecordEndsAborted) {
    ASSERT_EQ(postCommand("/dvcmd/program", programBody("hold-c1")),
              PLAIN + expectedPage(progressPage("hold-c1", "copying")));
    EXPECT_EQ(command("/dvcmd/canceloperation?operationCode=hold-c1"),
              PLAIN + R"({"operationCode":"hold-c1","result":{"status":"success","description":""}})");
    ASSERT_TRUE(waitForStatus("hold-c1", "aborted"));
    EXPECT_EQ(ApplicationContext::getInstance().getOperationProgress("hold-c1").errorDescription,
              "Write aborted");

    ServerTest::LogCapture log(3);
    ASSERT_EQ(postCommand("/dvcmd/program", programBody("fail-c2")),
              PLAIN + expectedPage(errorPage("fail-c2")));
    EXPECT_EQ(command("/dvcmd/canceloperation?operationCode=fail-c2"),
              PLAIN + R"({"operationCode":"fail-c2","result":{"status":"success","description":""}})");
    ASSERT_TRUE(ServerTest::waitFor(
        [&] { return log.contains(R"("operationCode":"fail-c2","result":{"status":"device_not_found")"); }));
    EXPECT_EQ(ApplicationContext::getInstance().getOperationProgress("fail-c2").status,
              "file_not_found");

    // A stop that takes time: between the cancel's answer and the write's own end, a page
    // polling the record must never read "completed".
    ASSERT_EQ(postCommand("/dvcmd/program", programBody("slowstop-hold-c3")),
              PLAIN + expectedPage(progressPage("slowstop-hold-c3", "copying")));
    EXPECT_EQ(command("/dvcmd/canceloperation?operationCode=slowstop-hold-c3"),
              PLAIN + R"({"operationCode":"slowstop-hold-c3","result":{"status":"success","description":""}})");
    // The plug-in's own cancel answer has been handled (the command was answered before it).
    ASSERT_TRUE(ServerTest::waitFor([&] {
        for (const std::string& line : log.lines()) {
            if (line.find("CancelOperationResponse") != std::string::npos &&
                line.find(R"("operationCode":"slowstop-hold-c3")") != std::string::npos)
                return true;
        }
        return false;
    }));
    EXPECT_EQ(ApplicationContext::getInstance().getOperationProgress("slowstop-hold-c3").status,
              "copying");
    finishHeld("slowstop-hold-c3");
    ASSERT_TRUE(waitForStatus("slowstop-hold-c3", "aborted"));
}

// Input the listeners cannot use is answered at once with a small error document, and
// nothing reaches the core library.
TEST(CardRoad, BadInputIsAnsweredAtOnceWithAnErrorDocument) {
    const std::string longCode(257, 'q');
    const struct {
        std::string method, target, body;
    } cases[] = {
        {"GET", "/dvcmd/cardinfo?device=d&slot=s", ""},
        {"GET", "/dvcmd/enumeratedevices?operationCode=" + longCode, ""},
        {"GET", "/dvcmd/canceloperation?operationCode=", ""},
        {"POST", "/dvcmd/program", "{"},
        {"POST", "/dvcmd/program", ""},
        {"POST", "/dvcmd/verifycard", R"(["operationCode","bad-v"])"},
        {"POST", "/dvcmd/checksumcard", R"({"operationCode":""})"},
        {"POST", "/dvcmd/erasecard", R"({"operationCode":")" + longCode + R"("})"},
        {"POST", "/dvcmd/readfilesfromcard", R"({"operationCode":"bad-r","files":"x"})"},
        // The ranges asked for together, not each one, are over the limit.
        {"POST", "/dvcmd/readfilesfromcard",
         R"({"operationCode":"bad-big","device":"d","files":[)"
         R"({"filePath":"a","offset":0,"length":140000000},)"
         R"({"filePath":"a","offset":0,"length":140000000}]})"},
        {"POST", "/dvcmd/checkavailablemaps", R"({"operationCode":{"a":1}})"},
        {"POST", "/dvcmd/dealeraccountcleanup", "not json"},
        {"POST", "/dvcmd/checkavailablemaps",
         R"({"operationCode":"deep","maps":)" + std::string(80000, '[') + std::string(80000, ']') +
             "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        const std::string answer =
            c.method == "GET" ? command(c.target) : postCommand(c.target, c.body);
        ASSERT_EQ(answer.substr(0, PLAIN.size()), PLAIN);
        json document = json::parse(bodyOf(answer), nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << answer;
        EXPECT_EQ(document["result"]["status"], "bad_request");
        EXPECT_FALSE(document["result"]["description"].get<std::string>().empty());
    }
    // A good command after them is journaled; none of the bad ones was.
    command("/dvcmd/enumeratedevices?operationCode=run-after-bad");
    ASSERT_FALSE(journalEntry("EnumerateDevices", "operationCode", "run-after-bad").is_null());
    EXPECT_TRUE(journalEntry("ReadFilesFromCard", "operationCode", "bad-r", 0).is_null());
    EXPECT_TRUE(journalEntry("ReadFilesFromCard", "operationCode", "bad-big", 0).is_null());
    EXPECT_EQ(ApplicationContext::getInstance().getOperationProgress("bad-r").status,
              "operation_not_found");
    // The program still answers afterwards.
    EXPECT_EQ(progressOf("bad-r").substr(0, 32), R"({"status":"operation_not_found",)");
}

// Outside text in the redirect page is percent-encoded: a code with a quote or
// "</script>", or a stored language with a quote, stays inside the script's string.
TEST(CardRoad, OperationCodeCannotBreakOutOfThePageScript) {
    const std::string code = "fail\"</script><script>alert(1)</script>";
    const std::string answer =
        postCommand("/dvcmd/program", programBody("fail\\\"</script><script>alert(1)</script>"));
    const std::string page = bodyOf(answer);
    EXPECT_EQ(page, expectedPage(errorPage(Ruvel::HTTPMessage::encode(code))));
    EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));
    const size_t open = page.find("href=\"") + 6;
    EXPECT_EQ(page.find('"', open), page.find("\";</script>"));

    ApplicationContext::getInstance().setLanguage("en\"x");
    const std::string withLanguage = bodyOf(postCommand("/dvcmd/program", programBody("hold-i2")));
    ApplicationContext::getInstance().setLanguage("en");
    EXPECT_NE(withLanguage.find("&lang=en%22x&loopback="), std::string::npos) << withLanguage;
    finishHeld("hold-i2");
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new RunningProgram(SCRIPTED_PLUGIN));
    return RUN_ALL_TESTS();
}
