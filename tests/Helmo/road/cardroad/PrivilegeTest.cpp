// The real Helmo program run as the installed unit runs it: its own user, with only the
// file-access override (CAP_DAC_OVERRIDE) given as an ambient capability. The override
// never serves a read of another user's private file (a write whose source search names a
// root-owned 0600 file finds nothing, and nothing of it reaches the card), and it still
// lets the service write and read a card that the desktop mounted for another user.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "HelmoProcess.h"
#include "Ruvel/Utils/Base64.h"
#include "RunningRoot.h"
#include "ServerTestSupport.h"
#include "TestFiles.h"
#include "nlohmann/json.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using TestSupport::chartFile;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// Users of no one on this machine: the service's and the desktop's.
constexpr uid_t SERVICE = 64231;
constexpr uid_t DESKTOP = 64232;
const char* const JSONP_START = "cb([";

void own(const std::string& path, uid_t user, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), user, user), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The bits of a capability set line ("CapEff:\t0000000000000002") of /proc/<pid>/status.
unsigned long long capabilities(pid_t pid, const std::string& set) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(set + ":", 0) == 0) return std::stoull(line.substr(set.size() + 1), nullptr, 16);
    }
    return ~0ull;
}

json jsonp(const std::string& answer) {
    const size_t start = answer.find(JSONP_START);
    const size_t end = answer.rfind(",])");
    if (start == std::string::npos || end == std::string::npos || end < start) return json();
    return json::parse(answer.substr(start + 4, end - start - 4), nullptr, false);
}

class Privilege : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "running the program as another user needs root";
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_DAC_OVERRIDE, 0, 0) < 0)
            GTEST_SKIP() << "this kernel has no ambient capabilities";
        char pattern[] = "/tmp/helmo-privilege-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        own(base_, 0, 0755);
        data_ = base_ + "/data";
        charts_ = base_ + "/charts";
        card_ = base_ + "/media/card";
        secret_ = base_ + "/secret";
        // A private key of root's, in a folder anyone may search.
        writeFile(secret_ + "/id_rsa", "PRIVATE KEY OF ROOT");
        own(secret_, 0, 0755);
        own(secret_ + "/id_rsa", 0, 0600);
        // A card the desktop mounted for its user, below that user's own folder.
        fs::create_directories(card_);
        own(base_ + "/media", DESKTOP, 0700);
        own(card_, DESKTOP, 0700);
        // The service's data folder and the charts it downloaded.
        chart_ = chartFile(3000, 7);
        writeFile(charts_ + "/CHARTS/CC/ok.korb", chart_);
        ServerTest::storeFreePorts(data_, charts_);
        writeFile(data_ + "/drives", "3\t/\n2\t" + card_ + "\n");
        for (const auto& entry : fs::recursive_directory_iterator(base_)) {
            const std::string path = entry.path().string();
            if (path.rfind(data_, 0) == 0 || path.rfind(charts_, 0) == 0) own(path, SERVICE, entry.is_directory() ? 0700 : 0600);
        }
        own(data_, SERVICE, 0700);
        own(charts_, SERVICE, 0700);
    }

    void TearDown() override {
        helmo_.reset();
        if (!base_.empty()) {
            std::error_code ignored;
            fs::remove_all(base_, ignored);
        }
    }

    // Starts the program as the unit does; its web port once it lists the card, else 0.
    unsigned short start() {
        const std::string user = std::to_string(SERVICE);
        helmo_ = std::make_unique<HelmoProcess>(
            std::map<std::string, std::string>{{"PROGRAMDATA", data_},
                                               {"VEXA_DRIVE_TABLE", data_ + "/drives"},
                                               {"DROVANE_PLUGIN_PATH", KORDO_PLUGIN},
                                               {"HOME", data_}},
            std::vector<std::string>{"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups",
                                     "--inh-caps=-all,+dac_override",
                                     "--ambient-caps=-all,+dac_override",
                                     "--bounding-set=-all,+dac_override", "--no-new-privs"});
        return ServerTest::waitForCardListed(data_, card_);
    }

    std::string post(unsigned short port, const std::string& target, const json& body) {
        const std::string text = body.dump();
        return ServerTest::httpRequest(
            port, "POST " + target + " HTTP/1.1\r\n" + ServerTest::ownPage(port) +
                      "Content-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                      "\r\n\r\n" + text);
    }

    // Writes source (found by the source search) to destination on the card; the final
    // progress record.
    json write(unsigned short port, const std::string& code, const std::string& cartridge,
               const json& paths, const std::string& source, const std::string& destination) {
        post(port, "/dvcmd/program?callback=cb",
             {{"device", card_}, {"slot", card_}, {"cartridgeCode", cartridge}, {"version", ""},
              {"needsEject", false}, {"paths", paths}, {"operationCode", code},
              {"files", json::array({{{"sourceFile", source}, {"destinationPath", destination}}})}});
        json record;
        ServerTest::waitFor([&] {
            record = jsonp(ServerTest::get(
                port, "/dvcmd/kordooperationprogress?operationCode=" + code + "&callback=cb",
                ServerTest::ownPage(port)));
            return record.is_object() && record["status"] != "copying" && record["status"] != "success";
        }, 60000);
        return record;
    }

    // The files read back from the card (path -> Base64), as the read command answers.
    json readBack(unsigned short port, const std::string& code, const std::string& path) {
        return jsonp(post(port, "/dvcmd/readfilesfromcard?callback=cb",
                          {{"device", card_}, {"slot", card_}, {"operationCode", code},
                           {"files", json::array({{{"filePath", path}, {"offset", 0}, {"length", 19}}})}}));
    }

    std::string base_, data_, charts_, card_, secret_, chart_;
    std::unique_ptr<HelmoProcess> helmo_;
};

TEST_F(Privilege, AnotherUsersPrivateFileIsNeverReadButTheDesktopsCardIsWritten) {
    const unsigned short port = start();
    ASSERT_NE(port, 0) << "the program did not list the card: " << helmo_->output();

    // The override is kept, out of effect, for the card operations alone, and no program
    // the service starts inherits it.
    const unsigned long long override = 1ull << CAP_DAC_OVERRIDE;
    EXPECT_EQ(capabilities(helmo_->pid(), "CapPrm"), override);
    EXPECT_EQ(capabilities(helmo_->pid(), "CapEff"), 0u);
    EXPECT_EQ(capabilities(helmo_->pid(), "CapAmb"), 0u);

    // The attack: the fixed drive "/" searched with the private file's folder.
    const json stolen = write(port, "steal", "NONE", json::array({secret_.substr(1)}), "id_rsa", "key");
    EXPECT_NE(stolen.value("status", std::string()), "completed") << stolen.dump();
    EXPECT_FALSE(fs::exists(card_ + "/key"));
    const json read = readBack(port, "steal-read", "key");
    // A failed read answers no "files" member at all: looked up without adding one.
    ASSERT_TRUE(read.is_object()) << read.dump();
    EXPECT_TRUE(read.value("files", json::array()).empty()) << read.dump();

    // A chart of the service's own goes onto the desktop's card, and comes back.
    const json written = write(port, "chart", "CC", json::array(), "ok.korb", "CHARTS/ok.korb");
    EXPECT_EQ(written.value("status", std::string()), "completed") << written.dump();
    EXPECT_EQ(readFile(card_ + "/CHARTS/ok.korb"), chart_);
    const json back = readBack(port, "chart-read", "CHARTS/ok.korb");
    ASSERT_TRUE(back.is_object() && back.value("files", json::array()).size() == 1) << back.dump();
    EXPECT_EQ(Ruvel::Utils::base64_decode(back["files"][0]["content"].get<std::string>()),
              chart_.substr(0, 19));
}

}  // namespace
