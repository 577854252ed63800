// The real Helmo program run as the installed unit runs it: its own user, with only the
// file-access override (CAP_DAC_OVERRIDE) given as an ambient capability. The override
// never serves a read of another user's private file (a write whose source search names a
// root-owned 0600 file finds nothing, and nothing of it reaches the card), and it still
// lets the service write and read a card that the desktop mounted for another user: every
// card-reader operation, the eject's flush and the FAT size refusal included, works on a
// card beneath a folder the service's user may not search, and a card path that leads
// through a link is never followed. Nor does any request of another local program get the
// service's own files (its key, its configuration, its logs, its journal) as a source,
// however the request spells them.
#include <gtest/gtest.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "CardImage.h"
#include "HelmoProcess.h"
#include "PercentEncoded.h"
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
constexpr uid_t OTHER = 64233;  // any other local program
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

// Runs ask in a child process under OTHER's user; what it returns.
std::string asOther(const std::function<std::string()>& ask) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return std::string();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(OTHER, OTHER, OTHER) != 0 ||
            ::setresuid(OTHER, OTHER, OTHER) != 0) {
            ::_exit(2);
        }
        const std::string text = ask();
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(pipeFds[1], text.data() + done, text.size() - done);
            if (n <= 0) ::_exit(3);
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    return text;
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
        stavolo_ = data_ + "/Vexa/Stavolo";
        other_ = base_ + "/other";
        journal_ = base_ + "/journal";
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
        writeFile(stavolo_ + "/drovane.key", "THE SERVICE'S KEY");
        fs::create_directories(journal_);
        for (const auto& entry : fs::recursive_directory_iterator(base_)) {
            const std::string path = entry.path().string();
            if (path.rfind(data_, 0) == 0 || path.rfind(charts_, 0) == 0) own(path, SERVICE, entry.is_directory() ? 0700 : 0600);
        }
        own(data_, SERVICE, 0700);
        own(charts_, SERVICE, 0700);
        own(journal_, SERVICE, 0755);
    }

    void TearDown() override {
        helmo_.reset();
        if (!bound_.empty()) ::umount2(bound_.c_str(), MNT_DETACH);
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
                                               {"DROVANE_JOURNAL", journal_ + "/requests"},
                                               {"VEXA_VOLUME_LOG", data_ + "/volume.log"},
                                               {"VEXA_LOCK_RETRY_MS", "1"},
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
        return run(port, "/dvcmd/program", code, "copying",
                   {{"cartridgeCode", cartridge}, {"version", ""}, {"needsEject", false},
                    {"paths", paths},
                    {"files", json::array({{{"sourceFile", source}, {"destinationPath", destination}}})}});
    }

    // Posts a card operation's command on card (card_ unless named) and polls its progress
    // until it leaves initWord; the final progress record.
    json run(unsigned short port, const std::string& command, const std::string& code,
             const std::string& initWord, json body, const std::string& card = std::string()) {
        const std::string device = card.empty() ? card_ : card;
        body["device"] = device;
        body["slot"] = device;
        body["operationCode"] = code;
        post(port, command + "?callback=cb", body);
        json record;
        ServerTest::waitFor([&] {
            record = jsonp(ServerTest::get(
                port, "/dvcmd/kordooperationprogress?operationCode=" + code + "&callback=cb",
                ServerTest::ownPage(port)));
            return record.is_object() && record["status"] != initWord && record["status"] != "success";
        }, 60000);
        return record;
    }

    // The files read back from the card (path -> Base64), as the read command answers.
    json readBack(unsigned short port, const std::string& code, const std::string& path) {
        return jsonp(post(port, "/dvcmd/readfilesfromcard?callback=cb",
                          {{"device", card_}, {"slot", card_}, {"operationCode", code},
                           {"files", json::array({{{"filePath", path}, {"offset", 0}, {"length", 19}}})}}));
    }

    // The availability answer for file in the download folders of cartridge and in the
    // folder path of every fixed drive (none when empty), without the file's name; null
    // when there is none.
    json availability(unsigned short port, const std::string& cartridge, const std::string& path,
                      const std::string& file) {
        json record = jsonp(post(
            port, "/dvcmd/checkavailablemaps?callback=cb",
            {{"operationCode", "maps"},
             {"maps", json::array({{{"cartridgeCode", cartridge},
                                    {"version", ""},
                                    {"paths", path.empty() ? json::array() : json::array({path})},
                                    {"files", json::array({file})}}})}}));
        if (!record.is_object() || !record["maps"].is_array() || record["maps"].empty()) return json();
        json found = record["maps"][0]["files"][0];
        found.erase("file_name");
        return found;
    }

    // Sets the base chart path (the chart folder is folder + "/CHARTS") as OTHER, and waits
    // until the search looks there: until file of cartridge is found in it.
    bool chartFolderAt(unsigned short port, const std::string& folder, const std::string& cartridge,
                       const std::string& file) {
        std::string encoded;
        for (char c : folder) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
        asOther([&] {
            return ServerTest::get(port, "/dvcmd/submitpath?chartPath=" + encoded,
                                   ServerTest::ownPage(port));
        });
        return ServerTest::waitFor([&] {
            return availability(port, cartridge, "", file).value("location", "") == "downloaded";
        }, 30000);
    }

    // A write asked for by OTHER, as write() answers it.
    json writeAsOther(unsigned short port, const std::string& code, const std::string& cartridge,
                      const std::string& path, const std::string& source) {
        return json::parse(asOther([&] {
            return write(port, code, cartridge, path.empty() ? json::array() : json::array({path}),
                         source, "stolen/" + code).dump();
        }), nullptr, false);
    }

    // OTHER's availability answer.
    json availabilityAsOther(unsigned short port, const std::string& cartridge,
                             const std::string& path, const std::string& file) {
        return json::parse(asOther([&] { return availability(port, cartridge, path, file).dump(); }),
                           nullptr, false);
    }

    // The card information answer for card.
    json cardInfo(unsigned short port, const std::string& code, const std::string& card) {
        const std::string query = TestSupport::percentEncoded(card);
        return jsonp(ServerTest::get(port, "/dvcmd/cardinfo?operationCode=" + code + "&device=" + query +
                                               "&slot=" + query + "&callback=cb",
                                     ServerTest::ownPage(port)));
    }

    // Every line the program logged so far.
    std::string programLog() {
        std::string text;
        for (const auto& entry : fs::recursive_directory_iterator(data_)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("Helmo-", 0) == 0 && entry.path().extension() == ".log")
                text += readFile(entry.path().string());
        }
        return text;
    }

    // The drive table: the card, and more lines.
    void listDrives(const std::string& more = std::string()) {
        writeFile(data_ + "/drives", "3\t/\n2\t" + card_ + "\n" + more);
        own(data_ + "/drives", SERVICE, 0600);
    }

    std::string base_, data_, charts_, card_, secret_, chart_, stavolo_, other_, journal_;
    std::string bound_;  // a bind mount of the data folder, when the test made one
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

TEST_F(Privilege, TheServicesOwnFilesAreNoSourceForAnotherUser) {
    // Another local program's folder: links to the service's files, a hard link of its key
    // (which only root could make), and a chart folder of its own.
    fs::create_directories(other_ + "/evil/CHARTS/CC");
    writeFile(other_ + "/evil/CHARTS/CC/theirs.korb", chart_);
    fs::create_directory_symlink(stavolo_, other_ + "/stavolo");
    fs::create_symlink(stavolo_ + "/drovane.key", other_ + "/key");
    fs::create_hard_link(stavolo_ + "/drovane.key", other_ + "/hard");
    fs::create_directories(other_ + "/bound");
    for (const auto& entry : fs::recursive_directory_iterator(other_)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), OTHER, OTHER), 0) << entry.path();
    }
    own(other_, OTHER, 0755);
    // The data folder mounted once more, where the machine allows it.
    if (::mount(stavolo_.c_str(), (other_ + "/bound").c_str(), nullptr, MS_BIND, nullptr) == 0)
        bound_ = other_ + "/bound";

    const unsigned short port = start();
    ASSERT_NE(port, 0) << "the program did not list the card: " << helmo_->output();

    const std::string stavolo = stavolo_.substr(1);  // below the fixed drive "/"
    struct Case {
        const char* what;
        std::string path;    // the folder searched on the fixed drive "/"
        std::string source;  // the file asked for in it
        std::string real;    // the file it is
    };
    std::vector<Case> cases = {
        {"the key", stavolo, "drovane.key", stavolo_ + "/drovane.key"},
        {"the settings", stavolo, "sys.config", stavolo_ + "/sys.config"},
        {"the log", stavolo, "Helmo-0000.log", stavolo_ + "/Helmo-0000.log"},
        {"the journal, outside the data folder", journal_.substr(1), "requests",
         journal_ + "/requests"},
        {"a link to the data folder", other_.substr(1) + "/stavolo", "drovane.key",
         stavolo_ + "/drovane.key"},
        {"a link to the key", other_.substr(1), "key", stavolo_ + "/drovane.key"},
        {"a hard link of the key", other_.substr(1), "hard", stavolo_ + "/drovane.key"},
        {"the data folder through \"..\"", charts_.substr(1) + "/../data/Vexa/Stavolo",
         "drovane.key", stavolo_ + "/drovane.key"},
        {"the data folder through /proc/self/root", "proc/self/root" + stavolo_, "sys.config",
         stavolo_ + "/sys.config"},
    };
    if (!bound_.empty()) {
        cases.push_back({"the data folder mounted elsewhere", bound_.substr(1), "drovane.key",
                         stavolo_ + "/drovane.key"});
    }

    // What a file that is nowhere gets; the service's own files get the same.
    const json missing = availabilityAsOther(port, "NONE", stavolo, "missing.key");
    ASSERT_EQ(missing.value("exists", ""), "false") << missing.dump();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(fs::is_regular_file(c.real)) << c.real;
        const std::string code = "own" + std::to_string(n++);
        const json record = writeAsOther(port, code, "NONE", c.path, c.source);
        EXPECT_NE(record.value("status", std::string()), "completed") << record.dump();
        EXPECT_NE(record.dump().find("file_not_found"), std::string::npos) << record.dump();
        EXPECT_EQ(availabilityAsOther(port, "NONE", c.path, c.source), missing);
    }
    EXPECT_TRUE(fs::is_empty(card_));

    // A chart folder of its own (set by that program: the service does not tell local users
    // apart) serves its charts, and serves nothing once it is a link to the data folder.
    ASSERT_TRUE(chartFolderAt(port, other_ + "/evil", "CC", "theirs.korb"));
    const json theirs = writeAsOther(port, "theirs", "CC", "", "theirs.korb");
    EXPECT_EQ(theirs.value("status", std::string()), "completed") << theirs.dump();
    EXPECT_EQ(readFile(card_ + "/stolen/theirs"), chart_);
    fs::rename(other_ + "/evil/CHARTS", other_ + "/evil/CHARTS.real");
    fs::create_directory_symlink(stavolo_, other_ + "/evil/CHARTS");
    ASSERT_EQ(::lchown((other_ + "/evil/CHARTS").c_str(), OTHER, OTHER), 0);
    const json missingHere = availabilityAsOther(port, "", "", "missing.key");
    ASSERT_EQ(missingHere.value("exists", ""), "false") << missingHere.dump();
    for (const char* source : {"drovane.key", "sys.config"}) {
        SCOPED_TRACE(source);
        const json record = writeAsOther(port, std::string("link-") + source, "", "", source);
        EXPECT_NE(record.dump().find("file_not_found"), std::string::npos) << record.dump();
        EXPECT_EQ(availabilityAsOther(port, "", "", source), missingHere);
    }

    // The base chart path set to the data folder itself: its charts are written, the rest
    // of the data folder stays out.
    writeFile(stavolo_ + "/CHARTS/CC/ours.korb", chart_);
    for (const std::string& path : {stavolo_ + "/CHARTS", stavolo_ + "/CHARTS/CC"})
        own(path, SERVICE, 0700);
    own(stavolo_ + "/CHARTS/CC/ours.korb", SERVICE, 0600);
    ASSERT_TRUE(chartFolderAt(port, stavolo_, "CC", "ours.korb"));
    const json ours = writeAsOther(port, "ours", "CC", "", "ours.korb");
    EXPECT_EQ(ours.value("status", std::string()), "completed") << ours.dump();
    EXPECT_EQ(readFile(card_ + "/stolen/ours"), chart_);
    const json key = writeAsOther(port, "data-key", "NONE", stavolo, "drovane.key");
    EXPECT_NE(key.dump().find("file_not_found"), std::string::npos) << key.dump();
    EXPECT_EQ(availabilityAsOther(port, "NONE", stavolo, "drovane.key"), missing);

    // Nothing but the two charts ever reached the card.
    std::vector<std::string> onCard;
    for (const auto& entry : fs::recursive_directory_iterator(card_)) {
        if (entry.is_regular_file()) onCard.push_back(entry.path().string());
    }
    std::sort(onCard.begin(), onCard.end());
    EXPECT_EQ(onCard, (std::vector<std::string>{card_ + "/stolen/ours", card_ + "/stolen/theirs"}));
}

TEST_F(Privilege, EveryCardOperationWorksOnACardBeneathAFolderTheServiceCannotSearch) {
    // A FAT card beside the folder one, beneath the same closed folder, for the size refusal.
    const std::string fat = base_ + "/media/fat";
    fs::create_directories(fat);
    own(fat, DESKTOP, 0700);
    TestSupport::CardImage image(TestSupport::CARD_KINDS[1], base_ + "/fat.img", fat, 64u << 20, true);
    const bool fatCard = image.reason().empty();
    // Listed as a real volume: the eject's flush is a real one.
    const std::string fatLine = "2\t" + fat + "\tmounted\n";
    if (fatCard) listDrives(fatLine);
    // A source of 4 GiB that takes no room: refused before a byte of it is copied.
    const std::string big = charts_ + "/CHARTS/CC/big.korb";
    {
        std::ofstream create(big);
    }
    fs::resize_file(big, 4294967296ull);
    own(big, SERVICE, 0600);

    unsigned short port = start();
    ASSERT_NE(port, 0) << "the program did not list the card: " << helmo_->output();
    const json okFile = {{"sourceFile", "ok.korb"}, {"destinationPath", "CHARTS/ok.korb"}, {"headerSize", 0}};
    const std::string onCard = card_ + "/CHARTS/ok.korb";
    // An eject takes the card out of the drive table: it is put back for the next operation.
    const auto ejected = [&] {
        std::string steps = readFile(data_ + "/volume.log");
        EXPECT_NE(steps.find("flush\n"), std::string::npos) << steps;
        EXPECT_NE(steps.find("eject\n"), std::string::npos) << steps;
        listDrives(fatCard ? fatLine : "");
        port = ServerTest::waitForCardListed(data_, card_);
        ASSERT_NE(port, 0u) << "the card was not listed again";
        fs::remove(data_ + "/volume.log");
    };
    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"write with eject", [&] {
             const json done = run(port, "/dvcmd/program", "w", "copying",
                                   {{"cartridgeCode", "CC"}, {"version", ""}, {"needsEject", true},
                                    {"paths", json::array()}, {"files", json::array({okFile})}});
             EXPECT_EQ(done.value("status", ""), "completed") << done.dump();
             EXPECT_EQ(readFile(onCard), chart_);
             ejected();
         }},
        {"verify with eject", [&] {
             const json done = run(port, "/dvcmd/verifycard", "v", "checking",
                                   {{"cartridgeCode", "CC"}, {"version", ""}, {"needsEject", true},
                                    {"paths", json::array()}, {"files", json::array({okFile})}});
             EXPECT_EQ(done.value("status", ""), "completed") << done.dump();
             ejected();
         }},
        {"checksum", [&] {
             const json done = run(port, "/dvcmd/checksumcard", "k", "checking",
                                   {{"files", json::array({{{"filePath", "CHARTS/ok.korb"}, {"headerSize", 0}}})}});
             EXPECT_EQ(done.value("status", ""), "completed") << done.dump();
         }},
        {"read files", [&] {
             const json back = readBack(port, "r", "CHARTS/ok.korb");
             ASSERT_TRUE(back.is_object() && back.value("files", json::array()).size() == 1) << back.dump();
             EXPECT_EQ(Ruvel::Utils::base64_decode(back["files"][0]["content"].get<std::string>()),
                       chart_.substr(0, 19));
         }},
        {"card info", [&] {
             const json info = cardInfo(port, "i", card_);
             ASSERT_TRUE(info.is_object()) << info.dump();
             EXPECT_EQ(info["result"]["errorCode"], "success") << info.dump();
             EXPECT_NE(info.value("physicalSize", "0"), "0") << info.dump();
             const json files = info.value("files", json::array());
             ASSERT_EQ(files.size(), 1u) << info.dump();
             EXPECT_EQ(files[0]["size"], std::to_string(chart_.size()));
         }},
        {"erase", [&] {
             const json done = run(port, "/dvcmd/erasecard", "x", "erasing",
                                   {{"files", json::array({"CHARTS/ok.korb"})}});
             EXPECT_EQ(done.value("status", ""), "completed") << done.dump();
             EXPECT_FALSE(fs::exists(onCard));
         }},
        {"write with eject onto a mounted card", [&] {
             if (!fatCard) return;
             run(port, "/dvcmd/program", "wf", "copying",
                 {{"cartridgeCode", "CC"}, {"version", ""}, {"needsEject", true},
                  {"paths", json::array()}, {"files", json::array({okFile})}},
                 fat);
             EXPECT_EQ(readFile(fat + "/CHARTS/ok.korb"), chart_);
             // Unmounting it is not this user's to do here, but the flush before is: through
             // the card, never by its path, which this user cannot reach.
             const std::string logs = programLog();
             EXPECT_NE(logs.find("start application"), std::string::npos);
             EXPECT_EQ(logs.find("FlushFileBuffers returned"), std::string::npos) << logs;
         }},
        {"write of 4 GiB onto FAT", [&] {
             if (!fatCard) return;
             const json done = run(port, "/dvcmd/program", "big", "copying",
                                   {{"cartridgeCode", "CC"}, {"version", ""}, {"needsEject", false},
                                    {"paths", json::array()},
                                    {"files", json::array({{{"sourceFile", "big.korb"},
                                                            {"destinationPath", "CHARTS/big.korb"}}})}},
                                   fat);
             EXPECT_NE(done.value("status", ""), "completed") << done.dump();
             EXPECT_NE(done.dump().find("is too large for the card"), std::string::npos) << done.dump();
             for (const auto& entry : fs::recursive_directory_iterator(fat)) {
                 const std::string name = entry.path().filename().string();
                 EXPECT_TRUE(entry.is_directory() || name == "ok.korb") << "the refused write left " << name;
             }
         }},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.first);
        operation.second();
    }
    if (!fatCard) GTEST_SKIP() << "the size refusal was not tried: " << image.reason();
}

TEST_F(Privilege, ACardPathThroughALinkIsNeverFollowed) {
    // A folder of root's only, with a "card" of its own.
    const std::string closed = base_ + "/closed";
    writeFile(closed + "/card/root.txt", "ROOT ONLY");
    own(closed, 0, 0700);
    own(closed + "/card", 0, 0700);
    own(closed + "/card/root.txt", 0, 0600);
    // The desktop user puts a link to it in place of the listed card's parent folder.
    fs::rename(base_ + "/media", base_ + "/media.old");
    fs::create_directory_symlink(closed, base_ + "/media");
    ASSERT_EQ(::lchown((base_ + "/media").c_str(), DESKTOP, DESKTOP), 0);

    const unsigned short port = start();
    ASSERT_NE(port, 0) << "the program did not list the card: " << helmo_->output();
    const json info = cardInfo(port, "i", card_);
    ASSERT_TRUE(info.is_object()) << info.dump();
    EXPECT_NE(info["result"]["errorCode"], "success") << info.dump();
    EXPECT_TRUE(info.value("files", json::array()).empty()) << info.dump();
    const json written = write(port, "w", "CC", json::array(), "ok.korb", "CHARTS/ok.korb");
    EXPECT_NE(written.value("status", ""), "completed") << written.dump();
    const json erased = run(port, "/dvcmd/erasecard", "x", "erasing", {{"files", json::array({"root.txt"})}});
    EXPECT_NE(erased.value("status", ""), "completed") << erased.dump();
    EXPECT_EQ(readFile(closed + "/card/root.txt"), "ROOT ONLY");
    EXPECT_FALSE(fs::exists(closed + "/card/CHARTS"));
}

}  // namespace
