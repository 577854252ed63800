// The answer documents of the pages and the client applications: exact texts (member
// order, string values, the trailing line end).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Drovane/Responses.h"
#include "Messages/JSONApplySettings.h"
#include "Messages/JSONAvailableProducts.h"
#include "Messages/JSONBusyResponse.h"
#include "Messages/JSONCancelOperation.h"
#include "Messages/JSONCardInfo.h"
#include "Messages/JSONCheckAvailableMaps.h"
#include "Messages/JSONCreateAccount.h"
#include "Messages/JSONDeleteOldCharts.h"
#include "Messages/JSONDownload.h"
#include "Messages/JSONDownloadWeatherData.h"
#include "Messages/JSONEnableDisable.h"
#include "Messages/JSONEnumerateDevices.h"
#include "Messages/JSONGetDevices.h"
#include "Messages/JSONGetFolders.h"
#include "Messages/JSONMapStatus.h"
#include "Messages/JSONOperationProgressInformations.h"
#include "Messages/JSONPause.h"
#include "Messages/JSONProgramSD.h"
#include "Messages/JSONReadFilesFromCard.h"
#include "Messages/JSONRedirect.h"
#include "Messages/JSONRegisterApplication.h"
#include "Messages/JSONRegisterChart.h"
#include "Messages/JSONRemove.h"
#include "Messages/JSONRestoreApplePurchases.h"
#include "Messages/JSONSynchSD.h"
#include "Messages/JSONTotalSpaceSD.h"
#include "Messages/JSONUnRegisterDevice.h"
#include "Messages/JSONVoucherOps.h"
#include "ServerTestSupport.h"
#include "core/ApplicationContext.h"
namespace R = Drovane::Responses;
using Drovane::Error;

namespace {

// The number is arbitrary: none of the expected documents contains the event identifier.
Kavel::EventIdentifier anId() { return Kavel::EventIdentifier(7); }

// The handler belongs to a singleton shared by the tests in this program, so an error left behind
// would change the documents of later tests.
ErrorHandler& errors() { return ApplicationContext::getInstance().getErrorHandler(); }

// Sets the global error for one test and clears it afterwards.
struct GlobalError {
    // Holds the error for the enclosing scope. The destructor puts back a default Error, also when
    // the scope is left early.
    explicit GlobalError(const Error& error) { errors().updateError("", error); }
    ~GlobalError() { errors().updateError("", Error()); }
};

// Derives name and path from the code, so P1 gets the name nP1 and the path /p/P1. Members not set
// here keep their defaults, which the expected texts below rely on.
R::MapStatus::ProductInfo product(const std::string& code, const std::string& status,
                                  uint64_t downloaded) {
    R::MapStatus::ProductInfo info;
    info.setCode(code);
    info.setName("n" + code);
    info.setStatus(status);
    info.setType("chart");
    info.setPath("/p/" + code);
    info.setDownloadedFiles(downloaded);
    return info;
}

TEST(CardConverters, DocumentsOfCardAnswers) {
    // The argument "id" has no counterpart in the document, while the "0" after it becomes
    // firstBlock.
    R::CardInfo card(anId(), "c1", "1000", "500", "sd", "id", "0",
                     {{"a.dat", "10"}, {"b.dat", "20"}});
    EXPECT_EQ(JSONCardInfo(card).serialize(),
              "{\"operationCode\":\"c1\",\"physicalSize\":\"1000\",\"freeSpace\":\"500\","
              "\"cardType\":\"sd\",\"firstBlock\":\"0\",\"files\":[{\"filePath\":\"a.dat\","
              "\"size\":\"10\"},{\"filePath\":\"b.dat\",\"size\":\"20\"}],\"result\":{"
              "\"errorCode\":\"success\",\"operationName\":\"CardInfo\",\"operationCode\":\"c1\"}}\n");

    // Two operation codes appear: q1 stands at the top, while the result names WriteCardInit with
    // its own code w1.
    EXPECT_EQ(JSONBusyResponse("q1", "busy", "WriteCardInit", "w1").serialize(),
              "{\"operationCode\":\"q1\",\"result\":{\"errorCode\":\"busy\",\"operationName\":"
              "\"WriteCardInit\",\"operationCode\":\"w1\"}}\n");

    // The result of this document has status and description, not the errorCode and operationName
    // of its neighbours.
    EXPECT_EQ(JSONCancelOperation(R::CancelOperation(anId(), "op9")).serialize(),
              "{\"operationCode\":\"op9\",\"result\":{\"status\":\"success\",\"description\":\"\"}}\n");

    // Built from the inside out, so the file is complete before it joins the map, and the map
    // before it joins the list. The exists flag is written as the text "true", unlike flags
    // elsewhere that become "1".
    Drovane::MapsChecked maps;
    Drovane::MapsChecked::Map map("M1");
    Drovane::MapsChecked::FileChecked file("f.korb");
    file.setPath("/d");
    file.setExists(true);
    file.setLocation("downloaded");
    map.addFile(file);
    maps.addMap(map);
    EXPECT_EQ(JSONCheckAvailableMaps(R::CheckAvailableMaps(anId(), "k", maps)).serialize(),
              "{\"operationCode\":\"k\",\"maps\":[{\"cartridgeCode\":\"M1\",\"files\":[{\"path\":"
              "\"/d\",\"file_name\":\"f.korb\",\"exists\":\"true\",\"location\":\"downloaded\"}]}],"
              "\"result\":{\"errorCode\":\"success\",\"operationName\":\"CheckAvailableMaps\","
              "\"operationCode\":\"k\"}}\n");

    // No description is set on the device, yet the member is still written, as an empty text.
    Drovane::DeviceInfo device("reader0", "commercial_reader");
    device.setStatus("ready");
    device.setSlots({Drovane::SlotInfo("sd", "sd")});
    EXPECT_EQ(JSONEnumerateDevices(R::EnumerateDevices(anId(), "e", {device})).serialize(),
              "{\"operationCode\":\"e\",\"deviceList\":[{\"deviceName\":\"reader0\",\"deviceType\":"
              "\"commercial_reader\",\"status\":\"ready\",\"description\":\"\",\"slotList\":[{"
              "\"slotName\":\"sd\",\"slotType\":\"sd\"}]}],\"result\":{\"errorCode\":\"success\","
              "\"operationName\":\"EnumerateDevices\",\"operationCode\":\"e\"}}\n");

    // An error does not suppress the files: they are written along with it. Here they follow the
    // result, whereas JSONCardInfo puts them before it.
    Drovane::FilesRead read;
    read.addFile("/x", "QUJD");
    EXPECT_EQ(JSONReadFilesFromCard(
                  R::ReadFilesFromCard(anId(), "r", read, Error("device_not_found", "gone")))
                  .serialize(),
              "{\"operationCode\":\"r\",\"result\":{\"errorCode\":\"device_not_found\","
              "\"operationName\":\"ReadFilesFromCard\",\"operationCode\":\"r\"},\"files\":[{"
              "\"filePath\":\"/x\",\"content\":\"QUJD\"}]}\n");
}

TEST(BrowserConverters, ReadFilesAnswerWrittenDirectlyIsTheDocumentsOwnText) {
    // The contents are written from the response, not through the document: the text
    // must stay what the document would give, escapes included.
    const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
        {},
        {{"", ""}},
        {{"a/b.korb", "QUJD"}, {"q\"uote\\x", "not base64 \x01\n"}, {"\xc3\xa9t\xc3\xa9", "=="}},
    };
    for (const auto& files : cases) {
        Drovane::FilesRead read;
        // The comparison is of text, so members must be added in the order the converter writes
        // them: operationCode, result, files.
        Ruvel::Json expected = {{"operationCode", "r"},
                                {"result", {{"errorCode", "success"},
                                            {"operationName", "ReadFilesFromCard"},
                                            {"operationCode", "r"}}}};
        // With no files the loop never touches expected["files"], so the first case demands that
        // the member be left out, not written as an empty array.
        for (const auto& [path, content] : files) {
            read.addFile(path, content);
            expected["files"].push_back({{"filePath", path}, {"content", content}});
        }
        const R::ReadFilesFromCard response(anId(), "r", read, Error());
        // A plain dump is enough because the cases above hold valid UTF-8; the card test below
        // needs a replacing one.
        EXPECT_EQ(JSONReadFilesFromCard(response).serialize(), expected.dump() + "\n")
            << files.size();
    }
}

TEST(CardConverters, CardInfoWrittenDirectlyIsTheDocumentsOwnText) {
    // The files are written from the response, not through the document: the text must
    // stay what the document would give, escapes, invalid UTF-8 and failures included.
    struct Case {
        // The code is written twice, at the top and inside the result, so a quote in it has to be
        // escaped in both places.
        std::string code, cardType;
        Drovane::FileInformationList files;
        Error error;
    };
    // The third case gathers the hard texts: quotes, backslashes, control characters, multi-byte
    // characters, and the bytes ff and c3, which are not valid UTF-8 there. Its size x"y shows
    // that sizes are escaped as text, not read as numbers. The last case keeps its file although
    // the answer carries an error.
    const std::vector<Case> cases = {
        {"c", "sd", {}, Error()},
        {"c", "sd", {{"", ""}}, Error()},
        {"c\"x", "s\\d",
         {{"D0/a.korb", "0"},
          {"q\"uote\\back/slash", "12"},
          {"tab\tnew\nline\x01\x1f\x7f", "3"},
          {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "4"},
          {"bad\xff\xc3", "x\"y"}},
         Error()},
        {"c", "", {{"only.korb", "7"}}, Error("fail", "Unexpected exception")},
    };
    for (const Case& c : cases) {
        // Starts with the members that come before the files. As in the test above, an empty file
        // list must leave the files member out.
        Ruvel::Json expected = {{"operationCode", c.code}, {"physicalSize", "10"},
                                {"freeSpace", "5"},       {"cardType", c.cardType},
                                {"firstBlock", ""}};
        for (const Drovane::FileInformation& file : c.files)
            expected["files"].push_back({{"filePath", file.getPath()}, {"size", file.getSize()}});
        // Added after the files because JSONCardInfo writes the result last; moving this above the
        // loop would change the expected text.
        expected["result"] = {{"errorCode", c.error.getCode()},
                              {"operationName", "CardInfo"},
                              {"operationCode", c.code}};
        const R::CardInfo response(anId(), c.code, "10", "5", c.cardType, "", "", c.files,
                                   c.error);
        // The replace handler renders the malformed bytes of the third case where a strict dump
        // would fail on them. The converter has to produce the same replacement.
        EXPECT_EQ(JSONCardInfo(response).serialize(),
                  expected.dump(-1, ' ', false, Ruvel::Json::error_handler_t::replace) + "\n")
            << c.files.size();
    }
}

// These converters get no error as an argument; they look it up in the shared ErrorHandler, either
// the global one or the one held for the product's code. The test therefore sets and clears errors
// between the calls.
TEST(BrowserConverters, AnswersFollowTheHeldErrors) {
    EXPECT_EQ(Messages::JSONApplySettings().serialize(), "{\"response\":\"success\"}\n");
    EXPECT_EQ(Messages::JSONUnRegisterDevice().serialize(), "{\"response\":\"success\"}\n");
    {
        // Lives to the end of this block, so the product answers further down are built without a
        // global error.
        GlobalError held(Error("comm_error", "d"));
        EXPECT_EQ(Messages::JSONApplySettings().serialize(),
                  "{\"response\":\"error\",\"globalError\":{\"code\":\"comm_error\","
                  "\"description\":\"d\"}}\n");
        // A held error does not cut the answer short: deviceId still follows it.
        R::CreateAccount account(anId(), "u", "p", "t", false, "D1");
        EXPECT_EQ(Messages::JSONCreateAccount(account).serialize(),
                  "{\"response\":\"error\",\"globalError\":{\"code\":\"comm_error\","
                  "\"description\":\"d\"},\"deviceId\":\"D1\"}\n");
    }
    // Held under the product code P7, so it shows up as the "error" member of answers about P7. No
    // guard object clears it, which is why it is reset by hand below.
    errors().updateError("P7", Error("md5_failure", "bad sum"));
    Drovane::ProductIdentifier p7("P7", "download", "");
    EXPECT_EQ(Messages::JSONDownload(R::ScheduleDownload(anId(), p7)).serialize(),
              "{\"product\":\"P7\",\"error\":{\"code\":\"md5_failure\",\"description\":\"bad "
              "sum\"}}\n");
    // The flag true is written as the text "1".
    EXPECT_EQ(Messages::JSONEnableDisable(R::ChartEnableDisable(anId(), p7, true)).serialize(),
              "{\"product\":\"P7\",\"disabled\":\"1\",\"error\":{\"code\":\"md5_failure\","
              "\"description\":\"bad sum\"}}\n");
    // From here on P7 has no error, so the pause and remove answers must omit the member
    // altogether, not write an empty one.
    errors().updateError("P7", Error());
    EXPECT_EQ(Messages::JSONPause(R::UnscheduleDownload(anId(), p7, "paused")).serialize(),
              "{\"product\":\"P7\",\"status\":\"paused\"}\n");
    EXPECT_EQ(Messages::JSONRemove(R::RemoveChart(anId(), p7)).serialize(),
              "{\"product\":\"P7\"}\n");
    EXPECT_EQ(JSONRedirect("http://x/y?a=1").serialize(), "{\"url\":\"http://x/y?a=1\"}\n");
}

TEST(BrowserConverters, SdCardAnswers) {
    Drovane::ProductIdentifier sd("S1", "card_program", "dev");
    // The answer's own error, synced with ok, goes into prod_status. globalError comes from the
    // handler and stays at success.
    R::SyncSD sync(anId(), sd, "name", "descr", "3", true, "dev9", Error("synced", "ok"), "");
    EXPECT_EQ(Messages::JSONSynchSD(sync, "https://store.test/").serialize(),
              "{\"globalError\":{\"code\":\"success\",\"description\":\"\"},\"code\":\"S1\","
              "\"name\":\"name\",\"description\":\"descr\",\"version\":\"3\",\"sync_needed\":\"1\","
              "\"deviceid\":\"dev9\",\"prod_status\":{\"status\":\"synced\",\"description\":\"ok\"},"
              "\"web_store_url\":\"https://store.test/\"}\n");
    // The answer's own store address, once set, wins over the one passed to the converter, which
    // was used in the text above.
    sync.setStoreUrl("https://own/");
    EXPECT_NE(Messages::JSONSynchSD(sync, "https://store.test/").serialize().find("https://own/"),
              std::string::npos);
    // The same answer object serves here, but only its product code reaches the document.
    EXPECT_EQ(Messages::JSONProgramSD(sync).serialize(), "{\"code\":\"S1\"}\n");
    // The text "user" is written as the product's name, and the size passes through unchanged as
    // text.
    EXPECT_EQ(Messages::JSONTotalSpaceSD(R::TotalSpaceSD(anId(), sd, "user", "4096")).serialize(),
              "{\"globalError\":{\"code\":\"success\",\"description\":\"\"},\"code\":\"S1\","
              "\"name\":\"user\",\"total_size_sd\":\"4096\"}\n");
}

TEST(BrowserConverters, MapStatusWritesEveryProductWithNumbersAsText) {
    R::MapStatus status(anId());
    status.setDeviceName("pc1");
    status.setDeviceViewType("full");
    status.setLocalMode(true);
    status.setUpdateStatus("idle");
    R::MapStatus::ProductInfo big = product("P1", "ready", 2);
    // This is 2 to the 40th, far beyond 32 bits, so a narrowed size would show up in the text.
    big.setProductBytesSize(1099511627776ull);
    big.setUpgradeAvailable(true);
    // Above 2147483647, the largest signed 32-bit value: passed through such a type it would
    // typically come out as -294967296.
    big.setEta(4000000000u);
    status.addProduct(big);
    // Kept in a variable for as long as root and first, which are obtained from it, are being
    // read.
    Ruvel::JSONDocument document = Messages::JSONMapStatus(status);
    Ruvel::TaggedValue root = document.getDocument();
    EXPECT_EQ(root.get("localMode").asString(), "1");
    EXPECT_EQ(root.get("productCount").asString(), "1");
    Ruvel::TaggedValue first = root.get("productInfoList").element(0);
    EXPECT_EQ(first.get("productBytesSize").asString(), "1099511627776");
    EXPECT_EQ(first.get("eta").asString(), "4000000000");
    // Two spellings of a flag meet in one product: upgradeAvailable gives "1", while ismobile
    // gives "false".
    EXPECT_EQ(first.get("upgradeAvailable").asString(), "1");
    EXPECT_EQ(first.get("ismobile").asString(), "false");
    std::vector<std::string> keys;
    // Walks the product's members once for two checks: that each value is a string, with the key
    // named on failure, and which keys appear in which order.
    for (auto it = first.raw()->begin(); it != first.raw()->end(); ++it) {
        EXPECT_TRUE(it.value().is_string()) << it.key();
        keys.push_back(it.key());
    }
    // Order matters as much as presence. The path set by product() is not among the keys, although
    // JSONAvailableProducts does write it.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "code", "name", "description", "validityStatus", "syncStatus",
                        "upgradeAvailable", "vectorFiles", "rasterFiles", "acFiles", "status",
                        "type", "downloadedFiles", "filesToAdd", "filesToUpdate", "totalFiles",
                        "upgradeBytesSize", "downloadBytesSize", "productBytesSize",
                        "transferRate", "progress", "eta", "delivery", "ismobile"}));
    // Holds only while no global error is set, so it depends on the other tests having cleared
    // theirs.
    EXPECT_FALSE(root.has("globalError"));
}

TEST(ClientConverters, AvailableProductsListsReadyAndDownloadedAtTheirOwnIndex) {
    R::MapStatus status(anId());
    status.setDeviceName("dn");
    status.setLocalMode(true);
    // P0 is listed as ready without downloaded files, and P2, in state update, with three. P1 and
    // P3 are disabled and not listed, P3 in spite of its five files.
    status.addProduct(product("P0", "ready", 0));
    status.addProduct(product("P1", "disabled", 0));
    status.addProduct(product("P2", "update", 3));
    status.addProduct(product("P3", "disabled", 5));
    // Held under P2's code, so it must appear inside that product's element and nowhere else in
    // the document.
    errors().updateError("P2", Error("file_not_found", "f"));
    // The stretch shared by both listed products. The two states are empty because product() does
    // not set them.
    std::string element =
        ",\"validityStatus\":\"\",\"syncStatus\":\"\",\"status\":\"";
    // P1 leaves a null so that P2 keeps index 2, while P3 comes after the last listed product and
    // leaves nothing. The array therefore has three elements, though productCount still says 4.
    EXPECT_EQ(Messages::JSONAvailableProducts(status).serialize(),
              "{\"deviceName\":\"dn\",\"localMode\":\"1\",\"productCount\":\"4\",\"mid\":"
              "\"availprods_rsp\",\"productInfoList\":[{\"code\":\"P0\",\"name\":\"nP0\","
              "\"description\":\"\"" + element + "ready\",\"type\":\"chart\",\"path\":\"/p/P0\"},"
              "null,{\"code\":\"P2\",\"name\":\"nP2\",\"description\":\"\"" + element +
              "update\",\"type\":\"chart\",\"path\":\"/p/P2\",\"error\":{\"code\":"
              "\"file_not_found\",\"description\":\"f\"}}]}\n");
    // Without this the error of P2 would stay in the shared handler for later tests.
    errors().updateError("P2", Error());
}

TEST(ClientConverters, StoreAnswers) {
    EXPECT_EQ(Messages::JSONRegisterApplication().serialize(),
              "{\"mid\":\"register_rsp\",\"result\":{\"status\":\"success\",\"description\":\"\"}}\n");
    {
        // JSONRegisterApplication has no answer to read, so its result comes from the global
        // error. The converters after this block are given answers, whose own errors fill the
        // result.
        GlobalError held(Error("auth_error", "bad"));
        EXPECT_EQ(Messages::JSONRegisterApplication().serialize(),
                  "{\"mid\":\"register_rsp\",\"result\":{\"status\":\"auth_error\","
                  "\"description\":\"bad\"}}\n");
    }
    EXPECT_EQ(JSONDeleteOldCharts(R::DeleteOldCharts(anId(), Error("internal_error", "x")))
                  .serialize(),
              "{\"mid\":\"delete_old_charts_rsp\",\"result\":{\"status\":\"internal_error\","
              "\"description\":\"x\"}}\n");
    // Each pair of chart code and status becomes one list element; the result at the end covers
    // the whole answer.
    EXPECT_EQ(JSONRegisterChart(R::RegisterChart(anId(), {{"C1", "registered"}})).serialize(),
              "{\"mid\":\"register_chart_rsp\",\"chartRegistrationStatusList\":[{\"code\":\"C1\","
              "\"status\":\"registered\"}],\"result\":{\"status\":\"success\",\"description\":"
              "\"\"}}\n");
    // Errors appear on two levels: M1 has its own outcome, restored, while the outer result
    // reports the request as a success.
    EXPECT_EQ(JSONRestoreApplePurchases(
                  R::RestoreApplePurchases(anId(), {{"M1", Error("restored", "ok")}}))
                  .serialize(),
              "{\"mid\":\"restore_apple_purchase_rsp\",\"list_map_restore_status\":[{\"code\":"
              "\"M1\",\"result\":{\"status\":\"restored\",\"description\":\"ok\"}}],\"result\":{"
              "\"status\":\"success\",\"description\":\"\"}}\n");
    // Of the two identifiers only "pub" may reach the client: "priv" must not occur in the
    // document.
    Drovane::VoucherInfo voucher("priv", "pub", "", "", "", "", "");
    voucher.setStatus("valid");
    EXPECT_EQ(JSONVoucherOps(R::VoucherOps(anId(), voucher)).serialize(),
              "{\"mid\":\"voucher_ops_rsp\",\"voucher_info_rsp\":{\"status\":\"valid\",\"pub_id\":"
              "\"pub\"},\"result\":{\"status\":\"success\",\"description\":\"\"}}\n");
}

TEST(ClientConverters, WeatherDocumentIsTheAnswersOwnOrAParseFailure) {
    // The weather document keeps its own members first; mid and result are appended to it.
    EXPECT_EQ(JSONDownloadWeatherData(R::DownloadWeatherData(anId(), "{\"grib\":\"a\"}")).serialize(),
              "{\"grib\":\"a\",\"mid\":\"availweather_rsp\",\"result\":{\"status\":\"success\","
              "\"description\":\"\"}}\n");
    // Must exist before the loop, since the message checked at the end is logged while the first
    // text is converted.
    ServerTest::LogCapture log(3);
    // Three ways to fail: text that is not JSON, valid JSON that is an array and not an object,
    // and no text. The answer is the same for each and repeats nothing of the received text.
    const char* bad[] = {"not json", "[1,2]", ""};
    for (const char* text : bad) {
        EXPECT_EQ(JSONDownloadWeatherData(R::DownloadWeatherData(anId(), text)).serialize(),
                  "{\"mid\":\"availweather_rsp\",\"result\":{\"status\":\"internal_error\","
                  "\"description\":\"Unable to parse response from server.\"}}\n")
            << text;
    }
    // The received text does go into the log, which is where a corrupted answer can be looked at.
    EXPECT_TRUE(log.contains("DownloadWeatherData structure corrupted: not json"));
}

TEST(LocalConverters, ProgressDrivesAndFolders) {
    OperationProgress progress;
    progress.operationCode = "t1";
    progress.status = "copying";
    // Written with six decimals, so 42.5 becomes "42.500000". The message a.korb goes to
    // file_name, and description stays empty.
    progress.percent = 42.5;
    progress.message = "a.korb";
    EXPECT_EQ(JSONOperationProgressInformations(progress).serialize(),
              "{\"status\":\"copying\",\"operationCode\":\"t1\",\"progress\":\"42.500000\","
              "\"description\":\"\",\"file_name\":\"a.korb\"}\n");
    // The whole number 100 keeps the six decimals too.
    progress.percent = 100.0;
    EXPECT_NE(JSONOperationProgressInformations(progress).serialize().find("\"100.000000\""),
              std::string::npos);

    // An empty list gives an empty object, so a reader has to expect the devices member to be
    // absent.
    EXPECT_EQ(JSONGetDevices({}).serialize(), "{}\n");
    EXPECT_EQ(JSONGetDevices({"/", "/media/usb0"}).serialize(),
              "{\"devices\":[\"/\",\"/media/usb0\"]}\n");
    // The entry "." is dropped but ".." is kept, so the parent folder stays selectable. The
    // success text is passed through as given.
    EXPECT_EQ(JSONGetFolders("/R/Maps", {".", "..", "Charts"}, "0").serialize(),
              "{\"pathName\":\"/R/Maps\",\"success\":\"0\",\"folders\":[\"..\",\"Charts\"]}\n");
}

}  // namespace
