// The small pure pieces of the local servers: notification texts, request naming, the
// deferred answer, the request gate and secret masking.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Drovane/Responses.h"
#include "Messages/JSONOperationProgressInformations.h"
#include "Messages/JSONReadFilesFromCard.h"
#include "Ruvel/SecretMask.h"
#include "ServerTestSupport.h"
#include "core/ApplicationContext.h"
#include "servers/MessageBuilders.h"
#include "servers/RequestGate.h"
#include "servers/WebRequestNaming.h"
#include "servers/WebResponseEvent.h"

namespace {

Kavel::EventIdentifier anId() { return Kavel::EventIdentifier(7); }

TEST(MessageBuilders, NotificationTexts) {
    ApplicationContext& context = ApplicationContext::getInstance();
    Configuration& configuration = context.getConfiguration();
    PersistentConfiguration& persistent = configuration.getPersistentConfiguration();
    persistent.setWebPort(8080);
    persistent.setBaseChartPath("/srv/charts");
    context.setBackgroundProduct(BackgroundProduct());
    configuration.setValue("Strings", "add_chart", "New map has been added");
    configuration.setValue("Strings", "rmv_chart", "");

    const std::pair<Tessan::Message, const char*> cases[] = {
        {MessageBuilders::InfoMessageNotify("error", "m", "c"),
         "{\"mid\":\"infomessage\",\"notifycode\":\"error\",\"code\":\"c\",\"message\":\"m\"}\n"},
        {MessageBuilders::DvSettings(),
         "{\"mid\":\"settings\",\"url\":\"http://127.0.0.1:8080/Index.html?status=mapstatus\","
         "\"backgroundPath\":\"\",\"chartPath\":\"/srv/charts/CHARTS\"}\n"},
        {MessageBuilders::ParameterNotifyStoreUrl(),
         "{\"mid\":\"param_rsp\",\"name\":\"storeurl\",\"value\":"
         "\"http://127.0.0.1:8080/Index.html?status=store\"}\n"},
        {MessageBuilders::ParameterNotifyAccountConfigured(),
         "{\"mid\":\"param_rsp\",\"name\":\"accountconfigured\",\"value\":\"false\"}\n"},
        {MessageBuilders::ParameterNotifyUrl(),
         "{\"mid\":\"param_rsp\",\"name\":\"url\",\"value\":"
         "\"http://127.0.0.1:8080/Index.html?status=mapstatus\"}\n"},
        {MessageBuilders::ReleaseProductNotify("X1", "/p", "chart"),
         "{\"mid\":\"release_prod\",\"code\":\"X1\",\"path\":\"/p\",\"type\":\"chart\","
         "\"message\":\"rmv_chart: X1\"}\n"},
        {MessageBuilders::AvailableProductNotify("X1", "", "chart", "/p"),
         "{\"mid\":\"add_prod\",\"code\":\"X1\",\"version\":\"\",\"type\":\"chart\",\"path\":"
         "\"/p\",\"message\":\"New map has been added: X1\"}\n"},
        {MessageBuilders::AppUpdaterMessageNotify("/s.exe", "d"),
         "{\"mid\":\"appupdateavailable\",\"path\":\"/s.exe\",\"description\":\"d\"}\n"},
        {MessageBuilders::MoveMessageNotify("move_started", "/p", "started"),
         "{\"mid\":\"movemessage\",\"notifycode\":\"move_started\",\"path\":\"/p\",\"message\":"
         "\"started\"}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.first.getKind(), 1);
        EXPECT_EQ(c.first.getText(), c.second);
    }
}

TEST(WebPieces, RequestNaming) {
    const char* const cases[][3] = {
        // path, command, event type
        {"/dvcmd/program", "program", "NEW_REQUEST.program"},
        {"/a/dvcmd/cardinfo/x", "cardinfo/x", "NEW_REQUEST.cardinfo/x"},
        {"/dvcmd", "", "NEW_REQUEST.dvcmd"},
        {"/dvcmd/", "", "NEW_REQUEST."},
        {"/settings.html", "", "NEW_REQUEST.settings.html"},
        {"nopath", "", "NEW_REQUEST."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WebRequestNaming::getCommand(c[0]), c[1]) << c[0];
        EXPECT_EQ(WebRequestNaming::getEventType("NEW_REQUEST", c[0]), c[2]) << c[0];
    }
    EXPECT_TRUE(WebRequestNaming::isSettingsPage("settings.html"));
    EXPECT_FALSE(WebRequestNaming::isSettingsPage("Settings.html"));
}

TEST(WebPieces, ResponseEventDropsTheLastCharacter) {
    EXPECT_EQ(WebResponseEvent("{}\n", anId()).getAnswer(), "{}");
    EXPECT_EQ(WebResponseEvent("", anId()).getAnswer(), "");
    EXPECT_EQ(WebResponseEvent("x", anId()).getType(), "WebResponseEvent");
}

// A deferred answer is made by the first reader, once, whoever reads it and however many
// read at once; its clones share it; a maker that throws is asked again.
TEST(WebPieces, DeferredAnswerIsMadeOnceByItsFirstReader) {
    std::atomic<int> made{0};
    auto holder = std::make_shared<int>(7);  // what the maker keeps alive until it has run
    std::weak_ptr<int> held = holder;
    WebResponseEvent event(
        [&made, holder] {
            ++made;
            return WebAnswer::Made{"{\"n\":\"" + std::to_string(*holder) + "\"}\n", true};
        },
        anId());
    holder.reset();
    std::unique_ptr<Kavel::Event> clone(event.clone());
    const std::shared_ptr<const WebAnswer> shared = event.shareAnswer();
    EXPECT_EQ(0, made.load());
    EXPECT_FALSE(shared->isEmpty());  // known without making it
    EXPECT_EQ(0, made.load());
    EXPECT_FALSE(held.expired());

    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i)
        readers.emplace_back([&] {
            if (*shared->text() != "{\"n\":\"7\"}" || !shared->isClean()) ++wrong;
        });
    for (auto& t : readers) t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(1, made.load());
    EXPECT_EQ(static_cast<WebResponseEvent&>(*clone).getAnswer(), "{\"n\":\"7\"}");
    EXPECT_EQ(1, made.load());
    EXPECT_TRUE(held.expired());  // the maker and what it held are let go once made

    int attempts = 0;
    WebAnswer failing([&attempts] {
        if (++attempts == 1) throw std::runtime_error("not yet");
        return WebAnswer::Made{"{}\n", false};
    });
    EXPECT_THROW(failing.text(), std::runtime_error);
    EXPECT_EQ(*failing.text(), "{}");
    EXPECT_FALSE(failing.isClean());
    EXPECT_EQ(2, attempts);
    EXPECT_TRUE(WebAnswer("", false).isEmpty());
}

TEST(WebPieces, RequestGateNamesOnlyTheWebFrontItself) {
    EXPECT_TRUE(RequestGate::isOwnHost("127.0.0.1:30800", 30800));
    EXPECT_TRUE(RequestGate::isOwnHost("LocalHost:30800", 30800));
    EXPECT_FALSE(RequestGate::isOwnHost("127.0.0.1", 30800));
    EXPECT_FALSE(RequestGate::isOwnHost("127.0.0.1:308001", 30800));
    EXPECT_FALSE(RequestGate::isOwnHost("evil.example:30800", 30800));
    EXPECT_TRUE(RequestGate::isOwnOrigin("http://localhost:30800", 30800));
    EXPECT_FALSE(RequestGate::isOwnOrigin("http://localhost:30800.evil.example", 30800));
    EXPECT_FALSE(RequestGate::isOwnOrigin("https://localhost:30800", 30800));
    EXPECT_TRUE(RequestGate::isOwnReferer("http://127.0.0.1:30800/Index.html?x", 30800));
    EXPECT_TRUE(RequestGate::isOwnReferer("http://127.0.0.1:30800", 30800));
    EXPECT_FALSE(RequestGate::isOwnReferer("http://127.0.0.1:30800@evil.example/", 30800));
    EXPECT_FALSE(RequestGate::isOwnReferer("http://evil.example/http://127.0.0.1:30800/", 30800));
}

TEST(WebPieces, SecretsAreMasked) {
    EXPECT_EQ(Ruvel::SecretMask::maskQuery("a=1&password=x&username=u%40v&token=&Secret_Key=k"),
              "a=1&password=***&username=***&token=&Secret_Key=***");
    EXPECT_EQ(Ruvel::SecretMask::maskText("{\"user\":{\"name\":\"n\"},\"url\":\"http://s/?token=T&a=b\"}"),
              "{\"user\":\"***\",\"url\":\"http://s/?token=***&a=b\"}");
    EXPECT_EQ(Ruvel::SecretMask::maskText("{\"code\":\"S1\",\"name\":\"alice\",\"total_size_sd\":\"1\"}"),
              "{\"code\":\"S1\",\"name\":\"***\",\"total_size_sd\":\"1\"}");
    EXPECT_EQ(Ruvel::SecretMask::maskText("<a href=\"/x?password=p\">"), "<a href=\"/x?password=***\">");

    // The head of a long text is masked without being parsed, even where it is cut.
    const std::string filler(3000, 'A');
    const struct {
        std::string text, head;
    } heads[] = {
        {"{\"a\":1}", "{\"a\":1}"},
        {"{\"password\":\"p\",\"c\":\"" + filler + "\"}", "{\"password\":\"***\",\"c\":\"AAA"},
        {"{\"user\":{\"name\":\"n\"}, \"c\":\"" + filler + "\"}", "{\"user\":\"***\", \"c\":\"AAA"},
        {"{\"u\":\"http://s/?token=T&a=b\",\"c\":\"" + filler + "\"}",
         "{\"u\":\"http://s/?token=***&a=b\",\"c\":\"AAA"},
        {"{\"c\":\"" + filler + "\",\"token\":\"T0KEN\"}", "{\"c\":\"AAA"},
        {"{\"c\":\"" + filler.substr(0, 2010) + "\",\"secret\":\"" + filler + "\"}",
         "{\"c\":\"AAA"},
    };
    for (const auto& c : heads) {
        const std::string head = Ruvel::SecretMask::maskHead(c.text);
        EXPECT_EQ(head.rfind(c.head, 0), 0u) << head.substr(0, 80);
        EXPECT_LT(head.size(), 2100u);
        EXPECT_EQ(head.find("T0KEN"), std::string::npos);
        EXPECT_EQ(head.find("\"secret\":\"AA"), std::string::npos) << head.substr(2000);
        if (c.text.size() > 2048) {
            EXPECT_NE(head.find(" ... (" + std::to_string(c.text.size()) + " bytes)"),
                      std::string::npos);
        }
    }
    // Receipts, a voucher's private code, the application key and the device identity
    // carrying it; the public voucher id and an SD card's id stay readable.
    EXPECT_EQ(Ruvel::SecretMask::maskText(
                  R"({"list_of_receipts":"R","voucher_info_req":{"priv_id":"P","pub_id":"Q"},)"
                  R"("application_key":"K","settings":{"deviceId":"D","sdDeviceId":"S"}})"),
              R"({"list_of_receipts":"***","voucher_info_req":{"priv_id":"***","pub_id":"Q"},)"
              R"("application_key":"***","settings":{"deviceId":"***","sdDeviceId":"S"}})");
    EXPECT_EQ(Ruvel::SecretMask::maskQuery("deviceId=K platform=linux"), "deviceId=*** platform=linux");
}

// A document that needs no masking is logged from its own text without a parse: the line
// must be the one full masking of that text gives, and any document with something to
// mask (or one the parser would refuse) takes the full way.
TEST(WebPieces, CleanDocumentsLogWhatMaskingTheirTextGives) {
    using Ruvel::Json;
    Json deep = Json::array();
    for (int i = 0; i < 300; ++i) deep = Json::array({deep});
    const struct {
        Json value;
        bool clean;
    } cases[] = {
        {Json::parse(R"({"operationCode":"c","deviceList":[{"deviceName":"/m/a b","n":1.5e300}]})"), true},
        {Json::parse(R"([1,-0.1,null,true,"x=1&y=2",{"e":""}])"), true},
        {Json::parse(R"({"a":{"Pass_Word":"p"}})"), false},
        {Json::parse(R"({"a":{"token":null}})"), false},
        {Json::parse(R"({"url":"http://s/?a=1&token=T"})"), false},
        {Json::parse(R"({"name":"alice","total_size_sd":"1"})"), false},
        {Json::parse(R"({"name":"alice"})"), true},
        {Json("just a text"), false},
        {Json(42), false},
        {deep, false},
        {Json{{"bad", std::string("\xff\xfe ok")}}, true},
        {Json{{"long", std::string(3000, 'A')}}, true},
        {Json{{"long", std::string(3000, 'A')}, {"secret", "s"}}, false},
    };
    for (const auto& c : cases) {
        Ruvel::JSONDocument document;
        document.json() = c.value;
        const std::string text = document.serialize();
        EXPECT_EQ(Ruvel::SecretMask::isClean(c.value), c.clean) << text.substr(0, 80);
        EXPECT_EQ(WebResponseEvent::isCleanDocument(document), c.clean);
        const std::string full = Ruvel::SecretMask::maskHead(text);
        EXPECT_EQ(Ruvel::SecretMask::maskHead(text, Ruvel::SecretMask::isClean(c.value)), full)
            << text.substr(0, 80);
        // The answer text (without the serializer's line end) as the web front logs it.
        const std::string answer = text.substr(0, text.size() - 1);
        EXPECT_EQ(Ruvel::SecretMask::maskHead(answer, c.clean), Ruvel::SecretMask::maskHead(answer));
    }
    // A document class that writes a text of its own is never taken as clean.
    Drovane::Responses::ReadFilesFromCard files(Kavel::EventIdentifier(), "op");
    EXPECT_FALSE(WebResponseEvent::isCleanDocument(JSONReadFilesFromCard(files)));
    const JSONOperationProgressInformations progress{OperationProgress()};
    const Ruvel::JSONDocument& asBase = progress;
    EXPECT_TRUE(WebResponseEvent::isCleanDocument(progress));
    EXPECT_FALSE(WebResponseEvent::isCleanDocument(asBase));
}

}  // namespace
