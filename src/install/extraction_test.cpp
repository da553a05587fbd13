/*
 * Exercises package extraction at two levels. The lower tests call extract_archive on fixture
 * archives and compare the resulting folder, as a Tree of names and contents, and the error text
 * with what is expected. The upper ones run the whole phase, extract_package, in the current
 * folder and also compare its console transcript and the waits it asked for, so the Transcript and
 * RecordingSleeper have to exist before the call. Expected transcripts are pieced together from
 * the shared text constants below, and a changed message or delay shows up in several tests at
 * once. Tests that read fixture archives begin with VELMORA_REQUIRE_FIXTURES.
 */
#include "install/extraction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "tests/support/test_env.h"
#include "tests/support/tree.h"
#include "util/byte_size.h"

namespace install {

using std::chrono::milliseconds;
using test_env::Tree;

namespace {

// The password the fixture archives were made with.
constexpr const char* kPassword = "417";

// Only the password is set. The phase tests that expect three attempts therefore rest on the
// default of extraction_attempts in UpdaterSettings, and changing that default breaks their
// transcripts.
run::UpdaterSettings fixture_settings() {
  run::UpdaterSettings settings;
  settings.archive_password = kPassword;
  return settings;
}

// Places a fixture under the name the phase will look for. The phase tests pass a relative `to`,
// so the copy lands in the current folder, next to where temp_zip will be made.
void copy_fixture(const std::string& name, const std::string& to) {
  test_env::write_file(to, test_env::read_file(test_env::fixture(name)));
}

// Lets expected waits be written in seconds while the sleeper's record is compared in
// milliseconds: secs({10, 1}) gives 10000 ms and 1000 ms, in that order.
std::vector<milliseconds> secs(std::initializer_list<int> values) {
  std::vector<milliseconds> out;
  for (int v : values) out.push_back(milliseconds(v * 1000));
  return out;
}

// The package and staging names are fixed in this text, so a test that compares it must set
// ctx.package_name to tarvion.zip. It ends where the phase may add a line about removing an old
// staging folder, which is why kStagingReady is a separate constant.
const std::string kPhaseStart =
    "\n🔧 Iniciando nueva estrategia de descompresión segura para: tarvion.zip\n"
    "📁 Creando directorio temporal: temp_zip\n";
const std::string kStagingReady =
    "✅ Directorio temporal creado exitosamente\n"
    "⏳ Esperando 10 segundos para asegurar que el archivo ZIP esté liberado...\n";

// The total of 3 is part of the text, so this header fits only runs with three attempts. The test
// with no attempts compares just the end of its transcript.
std::string attempt_header(int n) {
  return "\n📦 Intento de descompresión " + std::to_string(n) + "/3 en directorio temporal\n";
}
// Belongs to an attempt that found the archive available. An attempt whose availability check
// fails prints an error in place of both lines, as the missing-archive test shows.
const std::string kAvailableAndUnpacking =
    "✅ Archivo ZIP disponible para descompresión\n"
    "🔓 Descomprimiendo en carpeta temporal: temp_zip\n";

}  // namespace

// Each kind has its own prefix or sentence, and the fields a kind does not use stay out of the
// text: the Io case is given a reason, which is dropped.
TEST(ExtractionErrorTest, DisplayTexts) {
  using Kind = ExtractionError::Kind;
  EXPECT_EQ((ExtractionError{Kind::Io, "ignored"}).display(), "i/o error");
  EXPECT_EQ((ExtractionError{Kind::Invalid, "Could not find EOCD"}).display(),
            "invalid Zip archive: Could not find EOCD");
  EXPECT_EQ((ExtractionError{Kind::ReservedName, "_internal/NUL"}).display(),
            "Nombre de archivo no permitido en el paquete: _internal/NUL");
  EXPECT_EQ((ExtractionError{Kind::Unsupported, std::string(kEntryOpenFailure)}).display(),
            "unsupported Zip archive: Contraseña incorrecta o archivo no soportado");
  // The system's reason follows "i/o error", which the application may look for.
  platform::SysError full = platform::error_from_code(28);
  // The expected text is built from the same SysError, because the system's wording can differ
  // between platforms.
  EXPECT_EQ((ExtractionError{Kind::Io, {}, full}).display(), "i/o error: " + full.text());
  ExtractionError short_of_space{Kind::NoSpace, {}};
  // 9 MiB plus 512 KiB is 9961472 bytes, shown as 9.5 MB, and 4000 / 1024 is about 3.906, shown as
  // 3.9 KB. Units therefore step by 1024, with one decimal.
  short_of_space.needed = (9u << 20) + (1u << 19);
  short_of_space.available = 4000;
  EXPECT_EQ(short_of_space.display(),
            "Espacio insuficiente en disco: se necesitan 9.5 MB y hay 3.9 KB libres");
}

TEST(ExtractArchiveTest, PackagesFromRealTools) {
  VELMORA_REQUIRE_FIXTURES();
  // The unpacked folder is the reference: an archive passes when extracting it gives the same
  // names and contents, whichever tool or encryption made it.
  Tree package = test_env::read_tree(test_env::fixture("install_pkg"));
  Tree without_folder_entries = package;
  without_folder_entries.erase("empty/");  // only a folder entry can bring an empty folder
  struct Case {
    const char* archive;
    // A reference, not a copy: both trees are locals of the test and must keep their contents
    // until the loop below has finished.
    const Tree& expected;
  } cases[] = {
      {"install_package_aes256.zip", package},
      {"install_package_zipcrypto.zip", package},
      {"install_package_infozip.zip", without_folder_entries},
      {"install_plain.zip", package},  // not encrypted: the password is simply not needed
  };
  for (const Case& c : cases) {
    test_env::ScratchDir dir;
    // The folder is not created here, so these cases also show that extraction makes `dest`
    // itself. A new scratch folder for each archive keeps one case's files from hiding what
    // another failed to write.
    std::string out = dir / "out";
    auto result = extract_archive(test_env::fixture(c.archive), out, kPassword);
    ASSERT_TRUE(result.has_value()) << c.archive << ": " << result.error().display();
    EXPECT_EQ(test_env::read_tree(out), c.expected) << c.archive;
  }
}

TEST(ExtractArchiveTest, WrongPasswordIsUnsupported) {
  VELMORA_REQUIRE_FIXTURES();
  test_env::ScratchDir dir;
  // The first password is tried on the AES archive, the other two on install_wrong_password.zip.
  // That second archive does not open with kPassword either, which the phase test for failing
  // attempts relies on.
  for (const char* password : {"123", "999", ""}) {
    auto result = extract_archive(
        test_env::fixture(std::string(password) == "123" ? "install_package_aes256.zip"
                                                         : "install_wrong_password.zip"),
        dir / "out", password);
    ASSERT_FALSE(result.has_value()) << password;
    EXPECT_EQ(result.error().display(),
              "unsupported Zip archive: Contraseña incorrecta o archivo no soportado");
  }
}

TEST(ExtractArchiveTest, NamesThatWouldLeaveTheFolderAreSkipped) {
  VELMORA_REQUIRE_FIXTURES();
  test_env::ScratchDir dir;
  std::string out = dir / "out";
  // A read-only leftover of an output file is replaced, not written through.
  test_env::make_tree(out, {{"good.txt", "stale"}});
  // The read-only mark matters because an ordinary user cannot open such a file for writing. The
  // new contents can arrive only if the extraction gets rid of the old file first.
  ASSERT_TRUE(platform::set_read_only(platform::join_path(out, "good.txt"), true));

  // Success is expected although some names lead outside: such entries are passed over without an
  // error, and the rest of the archive is still extracted.
  ASSERT_TRUE(extract_archive(test_env::fixture("install_hostile_mixed.zip"), out, kPassword));

  Tree extracted = test_env::read_tree(out);
  // On POSIX, reaching b.txt through a/.. needs the folder a to exist; Windows resolves the
  // ".." in the name without it.
  extracted.erase("a/");
  EXPECT_EQ(extracted, (Tree{{"b.txt", "b\n"},
                             {"c.txt", "c\n"},
                             {"good.txt", "good\n"},
                             {"d/", ""},
                             {"d/e.txt", "e\n"}}));
  EXPECT_EQ(test_env::read_tree(dir.path()).count("x.txt"), 0u);  // nothing climbed out
}

TEST(ExtractArchiveTest, NamesWindowsCannotWriteRefuseThePackageBeforeAnyWrite) {
  VELMORA_REQUIRE_FIXTURES();
  // The cases cover device names alone, with an extension, in lower case, with a superscript digit
  // and as a folder, then names ending in a dot or a space, and names with a colon, which on NTFS
  // would address a stream of another file. The check also applies to inner path components, as in
  // _internal/data./, and it is expected on every platform, not just on Windows.
  const struct {
    const char* archive;
    const char* entry;  // the first entry in central-directory order that is refused
  } cases[] = {
      {"install_reserved_nul.zip", "_internal/NUL"},
      {"install_reserved_aux_txt.zip", "docs/aux.txt"},
      {"install_reserved_com1_lower.zip", "_internal/com1"},
      {"install_reserved_lpt9_ext.zip", "lpt9.dll"},
      {"install_reserved_com_superscript.zip", "_internal/COM\xC2\xB9.bin"},
      {"install_reserved_con_folder.zip", "CON/"},
      {"install_reserved_trailing_dot.zip", "_internal/data./"},
      {"install_reserved_trailing_space.zip", "docs/readme.txt "},
      {"install_reserved_stream.zip", "tarvion.exe:evil"},
      {"install_reserved_stream_inside.zip", "_internal/a:b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    test_env::ScratchDir dir;
    std::string out = dir / "out";
    // Made beforehand so that the final comparison has one fixed answer, an empty out/, whether or
    // not the extraction creates the folder before refusing.
    ASSERT_TRUE(platform::create_dirs(out));
    auto result = extract_archive(test_env::fixture(c.archive), out, kPassword);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ExtractionError::Kind::ReservedName);
    EXPECT_EQ(result.error().display(),
              std::string("Nombre de archivo no permitido en el paquete: ") + c.entry);
    // Refused as a whole: not even the entries before it were written.
    EXPECT_EQ(test_env::read_tree(dir.path()), (Tree{{"out/", ""}}));
  }
}

// An archive with nothing to write is a success at this level. It is extract_package that counts
// the entries afterwards and treats zero as a failed attempt.
TEST(ExtractArchiveTest, ArchivesThatYieldNothing) {
  VELMORA_REQUIRE_FIXTURES();
  for (const char* archive : {"install_hostile_only.zip", "install_empty.zip"}) {
    test_env::ScratchDir dir;
    std::string out = dir / "out";
    ASSERT_TRUE(platform::create_dirs(out));
    EXPECT_TRUE(extract_archive(test_env::fixture(archive), out, kPassword).has_value());
    EXPECT_EQ(count_entries(out), 0u) << archive;
    EXPECT_EQ(test_env::read_tree(dir.path()), (Tree{{"out/", ""}})) << archive;
  }
}

TEST(ExtractArchiveTest, DamagedEntryStopsWithAnIoErrorKeepingEarlierFiles) {
  VELMORA_REQUIRE_FIXTURES();
  test_env::ScratchDir dir;
  std::string out = dir / "out";
  auto result = extract_archive(test_env::fixture("install_bad_crc.zip"), out, kPassword);
  ASSERT_FALSE(result.has_value());
  // The text ends after "i/o error" because the damage was found in the entry's data: no system
  // call failed, so there is no system reason to add.
  EXPECT_EQ(result.error().display(), "i/o error");
  Tree extracted = test_env::read_tree(out);
  // Reading a missing key with operator[] yields an empty string, so an absent first.txt fails
  // this comparison instead of crashing the test. The damaged entry itself is left unchecked; only
  // its neighbours are, the one before it kept and the one after it never reached.
  EXPECT_EQ(extracted["first.txt"], "first entry\n");
  EXPECT_EQ(extracted.count("third.txt"), 0u);
}

// Both entries are written in turn, the second replacing the first, so a repeated name is neither
// an error nor a reason to keep the earlier contents.
TEST(ExtractArchiveTest, LaterEntryOfTheSameNameWins) {
  VELMORA_REQUIRE_FIXTURES();
  test_env::ScratchDir dir;
  ASSERT_TRUE(extract_archive(test_env::fixture("install_duplicate.zip"), dir / "out", kPassword));
  EXPECT_EQ(test_env::read_tree(dir / "out"), (Tree{{"dup.txt", "second\n"}}));
}

// Someone who may write in the folder put a link where an entry goes: the entry replaces
// the link itself, and the file it points to, or shares its data with, keeps its bytes.
TEST(ExtractArchiveTest, AnEntryReplacesALinkAtItsNameNeverWritingThroughIt) {
  VELMORA_REQUIRE_FIXTURES();
  test_env::ScratchDir outside;
  // Kept in a scratch folder of its own that outlives the loop, so the same victim is checked
  // after every case.
  test_env::write_file(outside / "victim.txt", "keep me\n");
  struct Case {
    const char* what;
    std::string target;
    bool symbolic;
  } cases[] = {
      {"symbolic link to a file", outside / "victim.txt", true},
      {"symbolic link to nothing", outside / "nothing.txt", true},
      {"hard link", "", false},
  };
  for (const Case& c : cases) {
    test_env::ScratchDir dir;
    std::string out = dir / "out";
    ASSERT_TRUE(platform::create_dirs(out));
    std::error_code error;
    // A symbolic link may be impossible to make for lack of rights or support, and then the case
    // is skipped. A hard link is expected to work, so its failure fails the test.
    if (c.symbolic) {
      std::filesystem::create_symlink(c.target, out + "/dup.txt", error);
      if (error || !platform::is_link(out + "/dup.txt")) continue;  // not here (Wine)
    } else {
      // A hard link stays on its volume: the other name is beside the folder.
      test_env::write_file(dir / "other.txt", "keep me too\n");
      std::filesystem::create_hard_link(dir / "other.txt", out + "/dup.txt", error);
      ASSERT_FALSE(error) << error.message();
    }
    auto result = extract_archive(test_env::fixture("install_duplicate.zip"), out, kPassword);
    ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().display();
    // This says something only for the symbolic cases, since a hard link is an ordinary directory
    // entry. For the hard link the proof is that other.txt keeps its bytes below: writing into
    // dup.txt instead of replacing it would have changed both names.
    EXPECT_FALSE(platform::is_link(out + "/dup.txt")) << c.what;
    EXPECT_EQ(test_env::read_tree(out), (Tree{{"dup.txt", "second\n"}})) << c.what;
    EXPECT_EQ(test_env::read_file(outside / "victim.txt"), "keep me\n") << c.what;
    // Writing through the dangling link would have created its target, so the target's absence
    // shows that the link was replaced and not followed.
    EXPECT_FALSE(platform::path_exists(outside / "nothing.txt")) << c.what;
    if (!c.symbolic) EXPECT_EQ(test_env::read_file(dir / "other.txt"), "keep me too\n");
  }
}

// A file many copy buffers long, its bytes in a cycle that matches no buffer's length.
TEST(ExtractArchiveTest, AFileLongerThanTheCopyBufferArrivesWhole) {
  VELMORA_REQUIRE_FIXTURES();
  test_env::ScratchDir dir;
  ASSERT_TRUE(extract_archive(test_env::fixture("install_large_entry.zip"), dir / "out", kPassword));
  std::string expected(8u << 20, '\0');
  // The pattern restarts every 251 bytes: byte 250 is 250, byte 251 is 0 again, and the last one,
  // at index 8388607, is 187. As 251 is prime, a block that is lost, repeated or moved by a
  // power-of-two length shifts the pattern and is noticed.
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(i % 251);
  // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both 8 MiB strings on a
  // mismatch.
  EXPECT_TRUE(test_env::read_file(dir / "out/big.bin") == expected);
}

TEST(ExtractArchiveTest, FileEntryOnAFolderIsAnIoError) {
  VELMORA_REQUIRE_FIXTURES();
  test_env::ScratchDir dir;
  ASSERT_TRUE(platform::create_dirs(dir / "folder"));
  // The system's wording for removing a folder as if it were a file, obtained through the call
  // itself. The extraction is expected to fail with the same text, since it removes what stands at
  // an output name before writing there.
  std::string why = platform::remove_file(dir / "folder").error().text();
  // Nothing prepares `out`, so the folder in the way comes from the archive itself: one entry
  // makes it and a later file entry has the same name.
  auto result =
      extract_archive(test_env::fixture("install_file_over_folder.zip"), dir / "out", kPassword);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "i/o error: " + why);
}

// Forty entries made of the same bytes: refused before anything is written.
TEST(ExtractArchiveTest, OverlappingEntriesAreAnInvalidArchive) {
  VELMORA_REQUIRE_FIXTURES();
  test_env::ScratchDir dir;
  auto result =
      extract_archive(test_env::fixture("zip/crafted_overlap_bomb.zip"), dir / "out", kPassword);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "invalid Zip archive: Overlapping entries");
  // Not even the destination folder exists, so the archive is rejected before the extraction
  // creates anything.
  EXPECT_FALSE(platform::path_exists(dir / "out"));
}

// The declared sizes must fit in the free space, with the reserve, before anything is written.
TEST(ExtractArchiveTest, EntriesLargerThanTheFreeSpaceAreRefusedAtOnce) {
  VELMORA_REQUIRE_FIXTURES();
  test_env::ScratchDir dir;
  ASSERT_TRUE(platform::create_dirs(dir / "out"));
  // Measured on `out`, which therefore has to exist already, because the extraction compares
  // against the free space of the destination's volume.
  auto free_now = platform::free_space(dir / "out");
  ASSERT_TRUE(free_now.has_value()) << free_now.error().text();
  // A reserve that, with the 8 MiB entry, asks for well more than is free (other programs
  // may free some space meanwhile).
  uint64_t reserve = *free_now + (256u << 20) - (8u << 20);
  // With 1024 MiB free the reserve is 1272 MiB, and the 8 MiB entry brings the request to 1280
  // MiB, always 256 MiB beyond what was measured. The reserve adds before it subtracts, so the
  // unsigned value cannot drop below zero on a nearly full disk.
  auto result = extract_archive(test_env::fixture("install_large_entry.zip"), dir / "out",
                                kPassword, reserve);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ExtractionError::Kind::NoSpace);
  EXPECT_TRUE(result.error().display().starts_with("Espacio insuficiente en disco: se necesitan "))
      << result.error().display();
  EXPECT_EQ(test_env::read_tree(dir / "out"), Tree{});
}

TEST(ExtractArchiveTest, UnreadableArchives) {
  test_env::ScratchDir dir;
  auto missing = extract_archive(dir / "missing.zip", dir / "out", kPassword);
  ASSERT_FALSE(missing.has_value());
  // The expected reason comes from opening the same missing file, so the test does not depend on
  // the system's language or platform.
  EXPECT_EQ(missing.error().display(),
            "i/o error: " + platform::open_for_read(dir / "missing.zip").error().text());

  test_env::write_file(dir / "text.zip", "this is a text file, not a ZIP archive at all\n");
  auto text = extract_archive(dir / "text.zip", dir / "out", kPassword);
  ASSERT_FALSE(text.has_value());
  // Only the kind and the prefix are checked, which leaves the reader free to word its reason
  // differently.
  EXPECT_EQ(text.error().kind, ExtractionError::Kind::Invalid);
  EXPECT_TRUE(text.error().display().starts_with("invalid Zip archive: "))
      << text.error().display();
  EXPECT_FALSE(platform::path_exists(dir / "out"));
}

TEST(CountEntriesTest, DirectEntriesOnly) {
  test_env::ScratchDir dir;
  EXPECT_EQ(count_entries(dir / "missing"), 0u);
  test_env::make_tree(dir.path(), {{"a.txt", "a"}, {"b/c/d.txt", "d"}, {"e/", ""}});
  // Three direct entries: a.txt, b and e/. The nested b/c and d.txt do not count, and an empty
  // folder counts like any other.
  EXPECT_EQ(count_entries(dir.path()), 3u);
}

// ---- The phase ------------------------------------------------------------------------

TEST(ExtractPackageTest, CleanExtractionReplacesAnOldStagingFolder) {
  VELMORA_REQUIRE_FIXTURES();
  test_env::ScratchDir dir(true);
  copy_fixture("install_package_aes256.zip", "tarvion.zip");
  // The leftover has a name the package lacks, so the tree comparison below fails if the old
  // folder is merely written into instead of being removed.
  test_env::make_tree(".", {{"temp_zip/stale/left.txt", "from a failed run"}});
  test_env::Transcript transcript;
  test_env::RecordingSleeper sleeper;
  run::RunContext ctx;
  ctx.package_name = "tarvion.zip";

  auto outcome = extract_package(ctx, fixture_settings());

  EXPECT_TRUE(outcome.has_value());
  EXPECT_EQ(transcript.all(), kPhaseStart +
                                  "🗑️ Eliminando directorio temporal existente...\n" +
                                  kStagingReady + attempt_header(1) + kAvailableAndUnpacking +
                                  "✅ Descompresión completada en directorio temporal\n"
                                  "📁 Se encontraron 4 archivos/directorios descomprimidos\n");
  // Ten seconds for the archive to be released, once per run, then one second in the attempt. The
  // one-second wait belongs to attempts that find the archive available: the missing-archive test
  // has none.
  EXPECT_EQ(sleeper.waits, secs({10, 1}));
  EXPECT_EQ(test_env::read_tree("temp_zip"), test_env::read_tree(test_env::fixture("install_pkg")));
  EXPECT_TRUE(platform::path_exists("tarvion.zip"));  // the cleanup removes it later
  EXPECT_FALSE(ctx.pending_failure.has_value());
}

// A package no attempt can extract, whatever the cause: every attempt fails with the waits
// between them, the last error is the stop's text (the driver hands it to the application
// over an earlier pending failure), and nothing of the attempts is left beside the package.
TEST(ExtractPackageTest, EveryAttemptFailsThreeTimes) {
  VELMORA_REQUIRE_FIXTURES();
  const struct {
    const char* fixture;
    std::string error;
  } cases[] = {
      {"install_wrong_password.zip",
       "unsupported Zip archive: Contraseña incorrecta o archivo no soportado"},
      // Like a damaged entry.
      {"install_reserved_nul.zip", "Nombre de archivo no permitido en el paquete: _internal/NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    test_env::ScratchDir dir(true);
    copy_fixture(c.fixture, "tarvion.zip");
    test_env::Transcript transcript;
    test_env::RecordingSleeper sleeper;
    run::RunContext ctx;
    ctx.package_name = "tarvion.zip";
    // An earlier failure is recorded to show that it does not leak into the stop's text, which
    // must name the extraction's own last error.
    ctx.set_pending_failure("Error al descargar el archivo: earlier");

    auto outcome = extract_package(ctx, fixture_settings());

    EXPECT_TRUE(test_env::stopped_with(outcome, run::Stop::Kind::Postpone));
    const std::string failed = "❌ Error en descompresión: " + c.error + "\n";
    EXPECT_EQ(transcript.all(), kPhaseStart + kStagingReady + attempt_header(1) +
                                    kAvailableAndUnpacking + failed +
                                    "⏰ Esperando 5 segundos antes del próximo intento...\n" +
                                    attempt_header(2) + kAvailableAndUnpacking + failed +
                                    "⏰ Esperando 10 segundos antes del próximo intento...\n" +
                                    attempt_header(3) + kAvailableAndUnpacking + failed +
                                    "❌ La descompresión falló después de 3 intentos\n");
    // Ten seconds at the start, then one second in each attempt, with 5 and 10 seconds between
    // attempts. Nothing is waited after the third, since no attempt follows it.
    EXPECT_EQ(sleeper.waits, secs({10, 1, 5, 1, 10, 1}));
    EXPECT_EQ(outcome.error().text, "No se pudo descomprimir el archivo. Último error: " + c.error);
    // What the last attempt wrote does not hold disk space through the postponement.
    EXPECT_FALSE(platform::path_exists("temp_zip"));
    // The package itself must survive the failure: only the staging folder is removed.
    EXPECT_EQ(test_env::read_tree("."),
              (Tree{{"tarvion.zip", test_env::read_file("tarvion.zip")}}));
  }
}

TEST(ExtractPackageTest, NothingExtractedRetriesWithoutWaiting) {
  VELMORA_REQUIRE_FIXTURES();
  test_env::ScratchDir dir(true);
  // Every entry of this archive is skipped for its name, so extract_archive reports success and
  // the completion message appears, yet the folder stays empty and the attempt counts as failed.
  copy_fixture("install_hostile_only.zip", "tarvion.zip");
  test_env::Transcript transcript;
  test_env::RecordingSleeper sleeper;
  run::RunContext ctx;
  ctx.package_name = "tarvion.zip";

  auto outcome = extract_package(ctx, fixture_settings());
  EXPECT_TRUE(test_env::stopped_with(outcome, run::Stop::Kind::Postpone));

  std::string attempts;
  for (int n = 1; n <= 3; ++n) {
    attempts += attempt_header(n) + kAvailableAndUnpacking +
                "✅ Descompresión completada en directorio temporal\n"
                "⚠️ No se encontraron archivos descomprimidos\n";
  }
  EXPECT_EQ(transcript.all(), kPhaseStart + kStagingReady + attempts +
                                  "❌ La descompresión falló después de 3 intentos\n");
  // The 5 and 10 second pauses are absent: they follow an attempt that ended in an error, not one
  // that extracted nothing.
  EXPECT_EQ(sleeper.waits, secs({10, 1, 1, 1}));
  EXPECT_EQ(outcome.error().text,
            "No se pudo descomprimir el archivo. Último error: No se encontraron archivos "
            "después de la descompresión");
  EXPECT_EQ(test_env::read_tree("."), (Tree{{"tarvion.zip", test_env::read_file("tarvion.zip")}}));
}

TEST(ExtractPackageTest, MissingArchiveFailsEachAvailabilityWait) {
  test_env::ScratchDir dir(true);
  test_env::Transcript transcript;
  test_env::RecordingSleeper sleeper;
  run::RunContext ctx;
  ctx.package_name = "tarvion.zip";
  // Taken before the run by opening the same missing name, so that the expected text carries this
  // system's own wording.
  std::string not_found = platform::open_for_read("tarvion.zip").error().text();

  auto outcome = extract_package(ctx, fixture_settings());
  EXPECT_TRUE(test_env::stopped_with(outcome, run::Stop::Kind::Postpone));

  const std::string failed =
      "❌ Error al verificar disponibilidad: No se puede acceder al archivo: " + not_found + "\n";
  EXPECT_EQ(transcript.all(),
            kPhaseStart + kStagingReady + attempt_header(1) + failed +
                "⏰ Esperando 5 segundos antes del próximo intento...\n" + attempt_header(2) +
                failed + "⏰ Esperando 10 segundos antes del próximo intento...\n" +
                attempt_header(3) + failed + "❌ La descompresión falló después de 3 intentos\n");
  // An attempt that cannot open the archive skips the one-second wait, which leaves only the
  // initial ten seconds and the two pauses between attempts.
  EXPECT_EQ(sleeper.waits, secs({10, 5, 10}));
  EXPECT_EQ(outcome.error().text,
            "No se pudo descomprimir el archivo. Último error: No se puede acceder al archivo: " +
                not_found);
}

TEST(ExtractPackageTest, NoAttemptsLeavesNoErrorText) {
  test_env::ScratchDir dir(true);
  test_env::Transcript transcript;
  test_env::RecordingSleeper sleeper;
  run::UpdaterSettings settings = fixture_settings();
  // With no attempts the loop never sets a last error. The run must still stop with Postpone, and
  // its text takes the "unknown reasons" form instead of ending in an empty error.
  settings.extraction_attempts = 0;
  run::RunContext ctx;
  ctx.package_name = "tarvion.zip";
  auto outcome = extract_package(ctx, settings);
  EXPECT_TRUE(test_env::stopped_with(outcome, run::Stop::Kind::Postpone));
  EXPECT_TRUE(transcript.all().ends_with("❌ La descompresión falló después de 0 intentos\n"));
  EXPECT_EQ(outcome.error().text, "No se pudo descomprimir el archivo por razones desconocidas");
}

// Whatever stands under the staging folder's name goes as itself before the extraction, as
// an old staging folder does (above): a file, or a link (never what it points to).
TEST(ExtractPackageTest, LeftoverOfAnyKindUnderTheStagingNameIsReplaced) {
  VELMORA_REQUIRE_FIXTURES();
  test_env::ScratchDir outside;
  const Tree kept = {{"keep/", ""}, {"keep/a.txt", "a"}};
  test_env::make_tree(outside.path(), kept);
  const struct {
    const char* what;
    Tree tree;
    std::string link_to;  // relative to outside
  } cases[] = {
      {"a file", {{"temp_zip", "a file"}}, ""},
      {"a link to a folder", {}, "keep"},
      {"a link to nothing", {}, "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_env::ScratchDir dir(true);
    copy_fixture("install_package_aes256.zip", "tarvion.zip");
    test_env::make_tree(".", c.tree);
    // An empty link_to marks the case whose leftover comes from `tree` alone. The link cases have
    // an empty tree, so nothing occupies temp_zip before the link is made.
    if (!c.link_to.empty() && !test_env::make_symlink(outside / c.link_to, "temp_zip", true))
      continue;  // Wine makes no links
    test_env::Transcript transcript;
    test_env::RecordingSleeper sleeper;
    run::RunContext ctx;
    ctx.package_name = "tarvion.zip";

    EXPECT_TRUE(extract_package(ctx, fixture_settings()).has_value()) << transcript.all();

    EXPECT_TRUE(transcript.out().starts_with(
        kPhaseStart + "🗑️ Eliminando directorio temporal existente...\n"
                      "✅ Directorio temporal creado exitosamente\n"))
        << transcript.all();
    EXPECT_EQ(transcript.err(), "");
    // The staging name must now be a real folder. Were the link kept, the tree could still match
    // while the package had been written into the linked folder elsewhere.
    EXPECT_EQ(platform::entry_kind("temp_zip"), platform::FileKind::Directory);
    EXPECT_EQ(test_env::read_tree("temp_zip"),
              test_env::read_tree(test_env::fixture("install_pkg")));
    EXPECT_FALSE(ctx.pending_failure.has_value());
  }
  // Checked once after all the cases: neither the removal nor the extraction may have touched what
  // the links pointed to.
  EXPECT_EQ(test_env::read_tree(outside.path()), kept);
}

#ifdef _WIN32
TEST(ExtractPackageTest, LockedLeftoverInTheStagingFolderIsWarnedAboutAndKept) {
  VELMORA_REQUIRE_FIXTURES();
  test_env::ScratchDir dir(true);
  copy_fixture("install_package_aes256.zip", "tarvion.zip");
  test_env::make_tree(".", {{"temp_zip/locked.txt", "held by another program"}});
  // Opening without sharing makes Windows refuse to delete the file, so the old staging folder
  // cannot be emptied. The handle must stay open until extract_package has returned.
  auto holder = platform::open_file("temp_zip/locked.txt", platform::OpenOptions{.share = false});
  ASSERT_TRUE(holder.has_value());
  test_env::Transcript transcript;
  test_env::RecordingSleeper sleeper;
  run::RunContext ctx;
  ctx.package_name = "tarvion.zip";

  EXPECT_TRUE(extract_package(ctx, fixture_settings()).has_value());

  EXPECT_NE(transcript.err().find("⚠️ Error al eliminar directorio temporal: "),
            std::string::npos);
  // The package brings four direct entries and locked.txt is the fifth: the count covers whatever
  // is in the folder, not just what this run wrote. Failing to remove the leftover is a warning on
  // the error stream and does not stop the run.
  EXPECT_NE(transcript.out().find("📁 Se encontraron 5 archivos/directorios descomprimidos\n"),
            std::string::npos);
  holder->close();
}
#endif

#ifndef _WIN32
// A small RAM disk as the working folder: an honest entry larger than the whole disk fails
// every attempt at once, and the phase leaves the disk as it found it.
TEST(ExtractPackageTest, ShortOfSpaceOnASmallDisk) {
  VELMORA_REQUIRE_FIXTURES();
  test_env::ScratchDir dir;
  std::string disk = dir / "disk";
  ASSERT_TRUE(platform::create_dirs(disk));
  auto mounted =
      platform::run_system_program("mount", {"-t", "tmpfs", "-o", "size=4m", "tmpfs", disk});
  if (!mounted || mounted->exit_code != 0)
    GTEST_SKIP() << "cannot mount a RAM disk here (needs root and a system that allows it)";
  // Back out of the disk and unmount it however the test ends.
  struct Leave {
    // `here` is filled when the guard is made, before the test moves into the disk, so it holds
    // the folder to return to.
    std::string here, disk;
    // The order matters: a file system that is still a process's working folder is busy and cannot
    // be unmounted. The guard is declared after `dir`, so it is destroyed first and the disk is
    // gone before the scratch folder's own cleanup.
    ~Leave() {
      (void)platform::change_dir(here);
      (void)platform::run_system_program("umount", {disk});
    }
  } leave{platform::current_dir().value(), disk};
  ASSERT_TRUE(platform::change_dir(disk));
  copy_fixture("install_large_entry.zip", "tarvion.zip");
  // Measured after the package was copied in, since the package stays on the disk and the last
  // check expects exactly this figure again.
  uint64_t free_before = platform::free_space(".").value();
  {
    test_env::Transcript transcript;
    test_env::RecordingSleeper sleeper;
    run::RunContext ctx;
    ctx.package_name = "tarvion.zip";
    auto outcome = extract_package(ctx, fixture_settings());
    EXPECT_TRUE(test_env::stopped_with(outcome, run::Stop::Kind::Postpone));
    // The entry is 8 MiB and the text asks for 9.0 MB: the difference is the reserve the phase
    // adds to the declared sizes. The available figure is formatted from the measured value,
    // because a tmpfs does not leave exactly its nominal size free.
    const std::string why = "Espacio insuficiente en disco: se necesitan 9.0 MB y hay " +
                            util::byte_size_text(free_before, util::ByteUnits::Short) + " libres";
    EXPECT_EQ(outcome.error().text, "No se pudo descomprimir el archivo. Último error: " + why);
    EXPECT_NE(transcript.all().find("❌ Error en descompresión: " + why + "\n"), std::string::npos)
        << transcript.all();
  }
  EXPECT_EQ(
      test_env::read_tree("."),
      (Tree{{"tarvion.zip", test_env::read_file(test_env::fixture("install_large_entry.zip"))}}));
  // Exact equality is possible because nothing else uses this private disk. Any output or staging
  // folder left behind by the three attempts would lower the figure.
  EXPECT_EQ(platform::free_space(".").value(), free_before);
}
#endif

}  // namespace install
