#include "install/availability.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/fs.h"
#include "tests/support/test_env.h"

namespace install {

using std::chrono::milliseconds;

namespace {

const std::vector<milliseconds> kTenPauses(10, milliseconds(500));

std::string timeout_text(const std::string& path) {
  return "El archivo " + path + " no está disponible después de 5 segundos";
}

// A recording sleeper that also lets a test act at a given pause, as another program would
// while the updater waits.
class ActingSleeper : public test_env::RecordingSleeper {
 public:
  ActingSleeper(size_t at_pause, std::function<void()> act) : at_(at_pause), act_(std::move(act)) {}
  void sleep(milliseconds d) override {
    RecordingSleeper::sleep(d);
    if (waits.size() == at_) act_();
  }

 private:
  size_t at_;
  std::function<void()> act_;
};

}  // namespace

TEST(AvailabilityTest, ReadableFileNeedsNoPause) {
  test_env::ScratchDir dir(true);
  test_env::RecordingSleeper sleeper;
  test_env::write_file("pkg.zip", "PK\x03\x04 and more");
  EXPECT_TRUE(wait_until_available("pkg.zip", run::UpdaterSettings{}).has_value());
  EXPECT_TRUE(sleeper.waits.empty());
  EXPECT_EQ(test_env::read_file("pkg.zip"), "PK\x03\x04 and more");  // left as it was
}

TEST(AvailabilityTest, MissingFileEndsTheWaitAtOnce) {
  test_env::ScratchDir dir(true);
  test_env::RecordingSleeper sleeper;
  auto result = wait_until_available("missing.zip", run::UpdaterSettings{});
  ASSERT_FALSE(result.has_value());
  std::string not_found = platform::open_for_read("missing.zip").error().text();
  EXPECT_EQ(result.error(), "No se puede acceder al archivo: " + not_found);
  EXPECT_TRUE(sleeper.waits.empty());
  EXPECT_FALSE(platform::path_exists("missing.zip"));  // never created
}

TEST(AvailabilityTest, FolderIsProbedTenTimesQuietly) {
  // Opening a folder as a file is refused with "access denied", the kind worth waiting for.
  test_env::ScratchDir dir(true);
  ASSERT_TRUE(platform::create_dirs("pkg.zip"));
  test_env::RecordingSleeper sleeper;
  auto result = wait_until_available("pkg.zip", run::UpdaterSettings{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), timeout_text("pkg.zip"));
  EXPECT_EQ(sleeper.waits, kTenPauses);  // the tenth probe is followed by a pause too
}

TEST(AvailabilityTest, FilesShorterThanFourBytesTimeOut) {
  for (std::string content : {"", "P", "PK", "PK\x03"}) {
    test_env::ScratchDir dir(true);
    test_env::write_file("short.zip", content);
    test_env::RecordingSleeper sleeper;
    auto result = wait_until_available("short.zip", run::UpdaterSettings{});
    ASSERT_FALSE(result.has_value()) << content.size();
    EXPECT_EQ(result.error(), timeout_text("short.zip"));
    EXPECT_EQ(sleeper.waits, kTenPauses) << content.size();
  }
}

TEST(AvailabilityTest, TimeoutTextNamesThePathAsGiven) {
  test_env::ScratchDir dir(true);
  ASSERT_TRUE(platform::create_dirs("sub"));
  test_env::write_file("sub/a.zip", "PK");
  test_env::RecordingSleeper sleeper;
  auto result = wait_until_available("sub/./a.zip", run::UpdaterSettings{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), timeout_text("sub/./a.zip"));
}

TEST(AvailabilityTest, FileThatBecomesReadableAfterTheThirdProbe) {
  test_env::ScratchDir dir(true);
  test_env::write_file("pkg.zip", "PK");
  ActingSleeper sleeper(3, [] { test_env::write_file("pkg.zip", "PK\x03\x04"); });
  EXPECT_TRUE(wait_until_available("pkg.zip", run::UpdaterSettings{}).has_value());
  EXPECT_EQ(sleeper.waits, std::vector<milliseconds>(3, milliseconds(500)));
}

TEST(AvailabilityTest, ProbesAndPausesFollowTheSettings) {
  test_env::ScratchDir dir(true);
  ASSERT_TRUE(platform::create_dirs("pkg.zip"));
  run::UpdaterSettings settings;
  settings.availability_probes = 3;
  settings.availability_pause_ms = 20;
  test_env::RecordingSleeper sleeper;
  auto result = wait_until_available("pkg.zip", settings);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(sleeper.waits, std::vector<milliseconds>(3, milliseconds(20)));
  // The message tells the wait the settings made, not a number of its own.
  EXPECT_EQ(result.error(), "El archivo pkg.zip no está disponible después de 0.06 segundos");
  settings.availability_probes = 4;
  settings.availability_pause_ms = 1500;
  result = wait_until_available("pkg.zip", settings);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "El archivo pkg.zip no está disponible después de 6 segundos");
}

#ifdef _WIN32
TEST(AvailabilityTest, SharingViolationEndsTheWaitAtOnce) {
  // Another program holding the file without sharing it is not a wait worth making.
  test_env::ScratchDir dir(true);
  test_env::write_file("pkg.zip", "PK\x03\x04");
  auto holder = platform::open_file("pkg.zip", platform::OpenOptions{.share = false});
  ASSERT_TRUE(holder.has_value());
  test_env::RecordingSleeper sleeper;
  auto result = wait_until_available("pkg.zip", run::UpdaterSettings{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "No se puede acceder al archivo: " + platform::error_from_code(32).text());
  EXPECT_TRUE(sleeper.waits.empty());
}

TEST(AvailabilityTest, FileSharedByItsWriterIsReadable) {
  // The probes share every access, so a writer that still has the file open (sharing it)
  // does not hold the updater up.
  test_env::ScratchDir dir(true);
  auto writer = platform::create_for_write("pkg.zip");
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->write_all(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("PK\x03\x04"), 4)));
  test_env::RecordingSleeper sleeper;
  EXPECT_TRUE(wait_until_available("pkg.zip", run::UpdaterSettings{}).has_value());
  EXPECT_TRUE(sleeper.waits.empty());
}
#endif

}  // namespace install
