// The release signing tool makes keys and signatures in the form tgservice uses for its
// --release-key file and its published signatures, so a release signed by either one passes the
// daemon's check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/command_runner.h"
#include "common/platform/commands.h"
#include "common/platform/console.h"
#include "service/secrets.h"

namespace {

namespace fs = std::filesystem;

const std::string kTool = std::string(PACKAGING_DIR) + "/sign-release";

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class SignRelease : public ::testing::Test {
 protected:
  // mkdtemp replaces the six X's in the string's own buffer, so the pattern must be a writable
  // local; folder_ copies the resulting path before that local goes away.
  SignRelease() {
    std::string pattern = (fs::temp_directory_path() / "sign-release-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
  }
  ~SignRelease() override { fs::remove_all(folder_); }
  // A run without a value and one that prints nothing both come back as "", so the tests also look
  // at the files left behind. Trimming drops the line end, which lets the key's length be checked
  // exactly.
  std::string run(const std::vector<std::string>& args) {
    return tg::trimmed(commands_.runProgram(kTool, args).value_or(""));
  }
  tg::StdoutConsole console_;
  // Declared after console_, which it is constructed with.
  tg::ProcessCommands commands_{console_};
  fs::path folder_;
};

TEST_F(SignRelease, KeysAndSignaturesMatchTheServicesOwn) {
  ASSERT_TRUE(tg::service::initSecrets());
  const fs::path key = folder_ / "release.key";
  const std::string publicKey = run({"keygen", key.string()});
  ASSERT_EQ(publicKey.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private key is its owner's alone";
  EXPECT_EQ(run({"public", key.string()}), publicKey);

  const auto serviceKey = tg::service::ReleaseKey::loadOrCreate(key.string());
  ASSERT_TRUE(serviceKey) << serviceKey.error();
  // Equal public keys show that loadOrCreate took up the tool's file and did not make a key of its
  // own.
  EXPECT_EQ(serviceKey->publicKeyHex(), publicKey);

  const fs::path archive = folder_ / "TGMacUpdate-1.1.zip";
  // The explicit length keeps the bytes after \0: 21 written out plus the literal's closing null
  // make 22. The temporary stream closes with this statement, so the tool finds the whole file.
  std::ofstream(archive, std::ios::binary) << std::string("PK\x03\x04 release bytes\n\0\xff", 22);
  (void)run({"sign", key.string(), archive.string()});
  const std::string signature = readWhole(archive.string() + ".sig");
  // Read untrimmed: 128 hex digits for 64 bytes, with no line end after them.
  EXPECT_EQ(signature.size(), 128u);
  EXPECT_EQ(signature, serviceKey->signHex(readWhole(archive)));
}

TEST_F(SignRelease, RefusesToOverwriteAKeyOrUseABrokenOne) {
  const fs::path key = folder_ / "release.key";
  std::ofstream(key) << "not a key\n";
  EXPECT_EQ(run({"keygen", key.string()}), "");
  EXPECT_EQ(readWhole(key), "not a key\n");
  std::ofstream(folder_ / "a.zip") << "x";
  (void)run({"sign", key.string(), (folder_ / "a.zip").string()});
  EXPECT_FALSE(fs::exists(folder_ / "a.zip.sig"));
}

}  // namespace
