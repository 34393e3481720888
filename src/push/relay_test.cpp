// The relay credential file and the relay's address rule.
#include "push/relay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace pellora::push {
namespace {

// Takes one path through its whole life: missing, written, read back, then damaged.
TEST(Relay, CredentialFileRoundTrip) {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/pellora-relay-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // "sub" does not exist yet, so loading meets a missing directory and CheckWritable has to make
  // it.
  std::string path = dir + "/sub/relay.json";
  auto empty = LoadRelayCredential(path);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Complete());

  RelayCredential c{"https://r.example", "id-1", "s3", "2026-01-02T03:04:05Z"};
  ASSERT_TRUE(CheckWritable(path));
  ASSERT_TRUE(SaveRelayCredential(path, c));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Compares the exact text, which pins member order, two-space indent and the final newline.
  EXPECT_EQ(text,
            "{\n  \"url\": \"https://r.example\",\n  \"credential_id\": \"id-1\",\n  \"secret\": \"s3\",\n  "
            "\"enrolled_at\": \"2026-01-02T03:04:05Z\"\n}\n");
  auto back = LoadRelayCredential(path);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Complete());
  EXPECT_EQ(back->secret, "s3");
  // Only the credential is left in the folder: no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/sub"), {}), 1);

  // Truncates the good file, so loading must report a parse error that names the path rather than
  // return an empty credential.
  std::ofstream(path) << "{not json";
  auto bad = LoadRelayCredential(path);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parsing " + path + ": ")) << bad.error().Message();
  std::filesystem::remove_all(dir);
}

TEST(Relay, OnlyHTTPSOrThisComputer) {
  // The upper-case scheme shows that its case must not matter.
  for (const char* ok : {"https://relay.example.com", "HTTPS://x", "http://127.0.0.1:8080", "http://localhost/x",
                         "http://[::1]:9/"})
    EXPECT_TRUE(CheckRelayURL(ok)) << ok;
  // "127.0.0.1.evil.com" starts like a loopback address, so comparing only the beginning of the
  // host would wrongly accept it.
  for (const char* bad : {"http://relay.example.com", "http://127.0.0.1.evil.com", "ftp://x", "relay.example.com",
                          "http://user@example.com"})
    EXPECT_FALSE(CheckRelayURL(bad)) << bad;
}

}  // namespace
}  // namespace pellora::push
