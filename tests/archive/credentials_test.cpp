// The credentials file is read only when it is the recorder's alone, and says what is wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "archive/s3_client.h"

namespace lx {
namespace {

namespace fs = std::filesystem;

// Writes credentials files of differing text and mode, and checks what LoadS3Credentials returns
// for each. A table drives the parameterized test: a row either loads and gives the expected
// access key, or is refused with an error that holds the given words and the file's path. The
// plain tests below cover paths that are no regular file, the encoding of keys and the reading of
// XML values.
struct CredentialsCase {
    const char* name;
    const char* text;
    mode_t mode;
    bool ok;
    const char* access;  // when ok
    const char* error;   // a part of the error when not
};

class Credentials : public ::testing::TestWithParam<CredentialsCase> {};
void PrintTo(const CredentialsCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(Credentials, AreReadOrRefusedWithTheReason) {
    const CredentialsCase& c = GetParam();
    fs::path dir = fs::temp_directory_path() / ("lx-cred-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path file = dir / c.name;
    { std::ofstream(file) << c.text; }
    // The stream above is closed by the end of its statement, so the text is in the file by now;
    // chmod sets the mode exactly, whatever the umask.
    chmod(file.c_str(), c.mode);
    S3Credentials creds;
    std::string error;
    bool ok = LoadS3Credentials(file, &creds, &error);
    EXPECT_EQ(ok, c.ok) << error;
    if (c.ok) {
        EXPECT_EQ(creds.accessKey, c.access);
        EXPECT_FALSE(creds.secretKey.empty());
    } else {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    }
    fs::remove_all(dir);
}

// In the first row [default] wins although [other] stands before it, so the key is A and not B.
// The names become file names and test names, so they must be unique and alphanumeric.
const CredentialsCase kCases[] = {
    {"Default",
     "[other]\naws_access_key_id = B\naws_secret_access_key = y\n"
     "[default]\naws_access_key_id = A\naws_secret_access_key = x\n",
     0600, true, "A", ""},
    {"FirstSectionWithoutDefault", "[site]\naws_access_key_id=K1\naws_secret_access_key=s\n", 0400,
     true, "K1", ""},
    {"ReadableByOthers", "[default]\naws_access_key_id = A\naws_secret_access_key = x\n", 0644,
     false, "", "mode 0644"},
    {"ReadableByTheGroup", "[default]\naws_access_key_id = A\naws_secret_access_key = x\n", 0640,
     false, "", "chmod 600"},
    {"NoSecret", "[default]\naws_access_key_id = A\n", 0600, false, "", "aws_secret_access_key"},
};

INSTANTIATE_TEST_SUITE_P(Files, Credentials, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CredentialsFile, ALinkOrAFolderIsNotRead) {
    fs::path dir = fs::temp_directory_path() / ("lx-cred-link-" + std::to_string(getpid()));
    fs::create_directories(dir / "folder");
    { std::ofstream(dir / "real") << "[default]\naws_access_key_id=A\naws_secret_access_key=x\n"; }
    chmod((dir / "real").c_str(), 0600);
    // The target has valid text and mode 0600, so a refusal can only be for the link.
    fs::create_symlink(dir / "real", dir / "link");
    S3Credentials creds;
    std::string error;
    EXPECT_FALSE(LoadS3Credentials(dir / "link", &creds, &error));
    EXPECT_FALSE(LoadS3Credentials(dir / "folder", &creds, &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(LoadS3Credentials(dir / "missing", &creds, &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    fs::remove_all(dir);
}

TEST(S3Encoding, KeysAreEncodedAsTheCanonicalRequestWantsThem) {
    EXPECT_EQ(S3EncodeKey("site/host-1/card0/00001 2027.wmv"),
              "site/host-1/card0/00001%202027.wmv");
    // Each reserved character becomes % and its hex code, + giving %2B, while ~ stays; the slashes
    // above stay too.
    EXPECT_EQ(S3EncodeKey("a+b=c&d~e"), "a%2Bb%3Dc%26d~e");
    EXPECT_EQ(XmlValues("<a><P>1</P><P>2</P></a>", "P"), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace lx
