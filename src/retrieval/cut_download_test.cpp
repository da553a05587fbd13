/*
 * Exercises the cut-download code against real files in scratch folders. The first test covers the
 * record text by itself; the table test runs take_cut_download over many states of the partial
 * file and its record, checking the byte count, the console line and what is left on disk. The
 * last two put symbolic links under each of the two names and check that the link's target is
 * untouched.
 */
#include "retrieval/cut_download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "tests/support/test_env.h"
#include "tests/support/tree.h"

namespace retrieval {

namespace {

using namespace std::chrono_literals;

// Covers the three ways of naming a release, and a size of 0, which is a valid record.
TEST(CutDownloadTest, RecordsReadBackAndNothingElseDoes) {
  CutDownloadRecord signed_one{1234, release_by_signature("untrusted comment: x\nRWQ\n")};
  CutDownloadRecord dated{0, release_by_time("20261218051500")};
  CutDownloadRecord tagged{77, release_by_etag("\"5f2a-1c\"")};
  for (const auto& r : {signed_one, dated, tagged}) EXPECT_EQ(parse_record(record_text(r)), r);
  // The same bytes named in two ways must differ, so a time can never match a signature or an ETag
  // that happens to have equal text.
  EXPECT_NE(release_by_signature("a"), release_by_time("a"));
  EXPECT_NE(release_by_etag("a"), release_by_time("a"));
  EXPECT_EQ(etag_of_release(tagged.release), "\"5f2a-1c\"");
  // Besides releases of the other kinds, these have an odd number of digits, characters that are
  // not hex, and no digits at all.
  for (const std::string& other : {dated.release, signed_one.release, std::string("etag 4"),
                                   std::string("etag zz"), std::string("etag ")})
    EXPECT_FALSE(etag_of_release(other).has_value()) << other;
  const std::string good = record_text(signed_one);
  // Each text breaks one rule: empty, last line feed missing, wrong start, negative size, size
  // above 64 bits, empty release, and text after the end.
  for (const std::string& bad : std::vector<std::string>{std::string(), good.substr(0, good.size() - 1), "x" + good,
                          "velmora descarga parcial 1\n-5\nfirma 00\n",
                          "velmora descarga parcial 1\n99999999999999999999\nfirma 00\n",
                          "velmora descarga parcial 1\n12\n\n", good + "more\n"})
    EXPECT_FALSE(parse_record(bad).has_value()) << bad;
}

// Each case departs from the good one in a single respect where it can, so the expected line shows
// which check dropped the file.
TEST(CutDownloadTest, OnlyAPartialFileOfTheSameReleaseIsKept) {
  const CutDownloadRecord wanted{10, release_by_time("20261218051500")};
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::string partial;  // "" none; "<dir>" a folder; "<link>" a link to a file elsewhere
    std::string record;   // "" none
    std::chrono::hours age;
    uint64_t kept;
    std::string line;
  };
  // The record that matches `wanted`; cases that use it must be dropped for some other reason than
  // their record.
  const std::string right = record_text(wanted);
  const Case cases[] = {
      {"same release", "abcd", right, 1h, 4, "Se continua la descarga parcial: 4 de 10 bytes\n"},
      {"nothing there", "", right, 0h, 0, ""},
      {"another release", "abcd", record_text({10, release_by_time("20261217000000")}), 1h, 0,
       "Descarga parcial descartada (es de otra version del paquete): p.parcial-descarga\n"},
      {"another size", "abcd", record_text({11, wanted.release}), 1h, 0,
       "Descarga parcial descartada (es de otra version del paquete): p.parcial-descarga\n"},
      {"no record", "abcd", "", 1h, 0,
       "Descarga parcial descartada (su registro no se puede leer): p.parcial-descarga\n"},
      {"a record that is not one", "abcd", "garbage", 1h, 0,
       "Descarga parcial descartada (su registro no se puede leer): p.parcial-descarga\n"},
      {"older than a week", "abcd", right, 24h * 7 + 1h, 0,
       "Descarga parcial descartada (es demasiado antigua): p.parcial-descarga\n"},
      {"longer than the package", "abcdefghijk", right, 1h, 0,
       "Descarga parcial descartada (es mayor que el paquete): p.parcial-descarga\n"},
      {"a folder", "<dir>", right, 1h, 0,
       "Descarga parcial descartada (no es un archivo): p.parcial-descarga\n"},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, entered so that the relative names work and appear unchanged
    // in the expected lines.
    test_env::ScratchDir work(/*enter=*/true);
    CutDownloadPlace place{"p.parcial-descarga", "p.parcial-descarga.registro"};
    if (c.partial == "<dir>") {
      // The inner folder makes it non-empty, so the removal has to cope with contents.
      ASSERT_TRUE(platform::create_dirs(place.partial + "/inner").has_value());
    } else if (!c.partial.empty()) {
      test_env::write_file(place.partial, c.partial);
      // The age is set from the same `now` that is passed on below, so the clock cannot blur the
      // limit: the old case is 169 hours against 168.
      ASSERT_TRUE(platform::set_modified_time(place.partial, now - c.age).has_value());
    }
    if (!c.record.empty()) test_env::write_file(place.record, c.record);
    // Has to exist before the call whose output it is compared with.
    test_env::Transcript transcript;
    EXPECT_EQ(take_cut_download(place, wanted, now), c.kept) << c.name;
    EXPECT_EQ(transcript.all(), c.line) << c.name;
    // The two files share one fate: both stay when bytes are kept, and otherwise both are gone,
    // even a record that lay there alone.
    const bool kept = c.kept > 0;
    EXPECT_EQ(platform::entry_kind(place.partial) != platform::FileKind::Missing, kept) << c.name;
    EXPECT_EQ(platform::entry_kind(place.record) != platform::FileKind::Missing, kept) << c.name;
  }
}

// A link is removed as itself: what it points to stays as it was.
TEST(CutDownloadTest, APartialFileThatIsALinkIsRemovedAsItself) {
  test_env::ScratchDir work(/*enter=*/true);
  test_env::write_file("elsewhere", "abcd");
  if (!test_env::make_symlink("elsewhere", "p.parcial-descarga", false))
    GTEST_SKIP() << "no symbolic links here";
  // The record matches and the target's 4 bytes would fit in 10, so being a link is the one reason
  // left to refuse it.
  CutDownloadRecord wanted{10, release_by_time("t")};
  test_env::write_file("p.parcial-descarga.registro", record_text(wanted));
  CutDownloadPlace place{"p.parcial-descarga", "p.parcial-descarga.registro"};
  EXPECT_EQ(take_cut_download(place, wanted, std::chrono::system_clock::now()), 0u);
  EXPECT_EQ(platform::entry_kind("p.parcial-descarga"), platform::FileKind::Missing);
  EXPECT_EQ(test_env::read_file("elsewhere"), "abcd");
}

// The record is written as a file of its own: a link under its name is replaced, never
// written through.
TEST(CutDownloadTest, ARecordIsNeverWrittenThroughALink) {
  test_env::ScratchDir work(/*enter=*/true);
  test_env::write_file("elsewhere", "abcd");
  if (!test_env::make_symlink("elsewhere", "p.parcial-descarga.registro", false))
    GTEST_SKIP() << "no symbolic links here";
  CutDownloadPlace place{"p.parcial-descarga", "p.parcial-descarga.registro"};
  CutDownloadRecord record{10, release_by_time("t")};
  EXPECT_TRUE(write_cut_download_record(place, record));
  // The name must now hold a plain file with the record's text, while the link's old target keeps
  // its four bytes.
  EXPECT_EQ(platform::entry_kind(place.record), platform::FileKind::File);
  EXPECT_EQ(test_env::read_file(place.record), record_text(record));
  EXPECT_EQ(test_env::read_file("elsewhere"), "abcd");
}

}  // namespace

}  // namespace retrieval
