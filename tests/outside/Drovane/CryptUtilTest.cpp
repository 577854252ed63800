// CryptUtil: round trips, fresh nonces, refusal of anything it did not produce, and a key
// file only its owner can read.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Drovane/CryptUtil.h"
#include "Drovane/DataFolder.h"
#include "TestSupport.h"

namespace {

using Drovane::CryptUtil;
using DrovaneTest::ScopedEnv;
using DrovaneTest::TempFolder;

// Encrypts and decrypts texts through CryptUtil, checking the form of the output, the answer to
// foreign or altered input, and the key file on disk. The fixture points PROGRAMDATA at a
// temporary folder, so the key is kept there. The folder is declared first because its path
// initialises the variable, and it therefore also outlives it.
class DrovaneCryptUtil : public ::testing::Test {
protected:
    TempFolder folder;
    ScopedEnv programData{"PROGRAMDATA", folder.path()};
};

TEST_F(DrovaneCryptUtil, RoundTripsAndEveryEncryptionDiffers) {
    for (const std::string& text : {std::string("pässwörd 1"), std::string(), std::string("\"quoted\"\n"),
                                    std::string(1000, 'x')}) {
        const std::string once = CryptUtil::crypt(text);
        const std::string twice = CryptUtil::crypt(text);
        EXPECT_NE(once, twice);
        EXPECT_EQ(0u, once.find("v1:"));
        EXPECT_EQ(std::string::npos, once.find_first_not_of(
                                         "v1:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
        EXPECT_EQ(text, CryptUtil::decrypt(once));
        EXPECT_EQ(text, CryptUtil::decrypt(twice));
    }
}

TEST_F(DrovaneCryptUtil, AnythingElseDecryptsToEmpty) {
    std::string tampered = CryptUtil::crypt("secret");
    const std::size_t middle = tampered.size() / 2;  // a ciphertext byte, not padding bits
    // An A becomes B and any other character becomes A, so the text is sure to change.
    tampered[middle] = tampered[middle] == 'A' ? 'B' : 'A';
    // "v1:AAAA" has the right prefix and valid base64 but decodes to just three bytes, so being
    // decodable is not enough.
    for (const std::string& cipher :
         {std::string("garbage"), std::string("v1:"), std::string("v1:!!!!"), std::string("v1:AAAA"),
          std::string("secret"), tampered}) {
        EXPECT_EQ("", CryptUtil::decrypt(cipher)) << cipher;
    }
}

TEST_F(DrovaneCryptUtil, KeyFileIsPrivateAndKeptAcrossCalls) {
    const std::string cipher = CryptUtil::crypt("keep");
    const std::string keyFile = Drovane::dataFolder() + "/drovane.key";
    EXPECT_EQ(0u, keyFile.find(folder.path()));
    struct stat info {};
    ASSERT_EQ(0, ::stat(keyFile.c_str(), &info));
    // The mask keeps only the permission bits, and st_mode also holds the file type.
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_EQ(32, info.st_size);
    EXPECT_EQ("keep", CryptUtil::decrypt(cipher));
}

}  // namespace
