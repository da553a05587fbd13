#include "delta/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace delta {
namespace {

// Valid lower-case hex of the lengths the reader wants, 64 digits for a file and 128 for the
// package. They must stay above kHead, which is built from kHash512 when the program starts.
const std::string kHash256(64, 'b');
const std::string kHash512(128, 'a');
const std::string kHead = "velmora-manifest 1\npackage 1000 " + kHash512 + "\n";

// Puts the name in unchecked, so that bad names can be tried as well.
std::string file_line(const std::string& name, uint64_t size = 3) {
  return "file " + std::to_string(size) + " " + kHash256 + " " + name + "\n";
}

Manifest sample() {
  Manifest m;
  m.package_size = 123456;
  // Each byte differs from its neighbours, so a hash written in the wrong order would show in the
  // expected text.
  for (size_t i = 0; i < m.package_hash.size(); ++i) m.package_hash[i] = static_cast<uint8_t>(i);
  m.entries.push_back({EntryKind::Folder, "_internal", 0, {}});
  ManifestEntry dll{EntryKind::File, "_internal/mi librería.dll", 70000, {}};
  dll.hash.fill(0xAB);
  m.entries.push_back(dll);
  // An empty file, which is allowed, unlike an empty package.
  ManifestEntry exe{EntryKind::File, "tarvion.exe", 0, {}};
  exe.hash[0] = 1;
  m.entries.push_back(exe);
  return m;
}

TEST(Manifest, WritesAndReadsBack) {
  const Manifest m = sample();
  const std::string text = write_manifest(m);
  // Cuts out the first two lines: the inner find gives the first line end, the outer one the
  // second, and the last + 1 keeps that line end.
  EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
            "velmora-manifest 1\npackage 123456 "
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f\n");
  EXPECT_NE(text.find("\nfolder _internal\nfile 70000 abababab"), std::string::npos);
  // The hash begins with byte 1, so "0100" also shows that each byte takes two digits, zeros
  // included.
  EXPECT_NE(text.find(" _internal/mi librería.dll\nfile 0 0100"), std::string::npos);

  auto parsed = parse_manifest(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
  EXPECT_EQ(parsed->package_size, m.package_size);
  EXPECT_EQ(parsed->package_hash, m.package_hash);
  ASSERT_EQ(parsed->entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parsed->entries[i].kind, m.entries[i].kind);
    EXPECT_EQ(parsed->entries[i].name, m.entries[i].name);
    EXPECT_EQ(parsed->entries[i].size, m.entries[i].size);
    EXPECT_EQ(parsed->entries[i].hash, m.entries[i].hash);
  }
  // 70000 from the library and 0 from the empty program; the folder adds nothing.
  EXPECT_EQ(plaintext_bytes(*parsed), 70000u);
}

TEST(Manifest, TakesCrlfLineEnds) {
  std::string text = write_manifest(sample());
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto parsed = parse_manifest(crlf);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
  // Writing the result again gives the LF text, so no CR was left behind in a name.
  EXPECT_EQ(write_manifest(*parsed), text);
}

TEST(Manifest, NamesWithSpacesAndNoEntries) {
  // The name itself starts with a space, so two stand after the hash: the first separates the
  // fields and the second must survive.
  auto parsed = parse_manifest(kHead + file_line(" leading and  inner spaces"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
  EXPECT_EQ(parsed->entries.at(0).name, " leading and  inner spaces");
  // The two header lines alone are a valid manifest with no entries.
  EXPECT_TRUE(parse_manifest(kHead).has_value());
}

TEST(Manifest, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string reason;  // a part of the reason given
  };
  const std::string h = kHead;
  const Case cases[] = {
      {"", "le faltan las líneas de cabecera"},
      {"velmora-manifest 1\n", "le faltan las líneas de cabecera"},
      {h + file_line("a").substr(0, file_line("a").size() - 1),
       "la última línea no termina en salto de línea"},
      {"velmora-manifest 2\npackage 1 " + kHash512 + "\n", "línea 1: se esperaba"},
      {"Velmora-manifest 1\npackage 1 " + kHash512 + "\n", "línea 1: se esperaba"},
      {"\xEF\xBB\xBFvelmora-manifest 1\npackage 1 " + kHash512 + "\n", "línea 1"},
      {"velmora-manifest 1 \npackage 1 " + kHash512 + "\n", "línea 1"},
      {"velmora-manifest 1\n\npackage 1 " + kHash512 + "\n", "línea 2: se esperaba"},
      {"velmora-manifest 1\npackage 0 " + kHash512 + "\n", "línea 2: el tamaño del paquete"},
      {"velmora-manifest 1\npackage -1 " + kHash512 + "\n", "línea 2: el tamaño del paquete"},
      {"velmora-manifest 1\npackage " + kHash512 + "\n", "línea 2: el tamaño del paquete"},
      {"velmora-manifest 1\npackage 1 " + kHash512.substr(1) + "\n", "línea 2: el hash"},
      {"velmora-manifest 1\npackage 1 " + kHash512 + " \n", "línea 2: el hash"},
      {"velmora-manifest 1\npackage 1 " + std::string(128, 'A') + "\n", "línea 2: el hash"},
      // Sizes: no sign, no leading zero or space, no junk, no overflow.
      {h + "file +3 " + kHash256 + " a\n", "línea 3: el tamaño \"+3\""},
      {h + "file -3 " + kHash256 + " a\n", "línea 3: el tamaño"},
      {h + "file 03 " + kHash256 + " a\n", "línea 3: el tamaño \"03\""},
      {h + "file  3 " + kHash256 + " a\n", "línea 3: el tamaño"},
      {h + "file 3x " + kHash256 + " a\n", "línea 3: el tamaño"},
      {h + "file 0x3 " + kHash256 + " a\n", "línea 3: el tamaño"},
      {h + "file 18446744073709551616 " + kHash256 + " a\n", "línea 3: el tamaño"},
      {h + file_line("a", 18446744073709551615ull) + file_line("b", 1), "línea 4: los tamaños"},
      {h + "file 3 " + kHash256.substr(2) + " a\n", "línea 3: el hash"},
      {h + "file 3 " + kHash256 + "\n", "línea 3: el hash"},
      {h + "file 3 " + std::string(64, 'B') + " a\n", "línea 3: el hash"},
      {h + "file 3 " + kHash256 + " \n", "línea 3: el nombre está vacío"},
      {h + "folder \n", "línea 3: el nombre está vacío"},
      {h + "dir a\n", "línea 3: se esperaba \"file\" o \"folder\""},
      {h + "File 3 " + kHash256 + " a\n", "línea 3: se esperaba"},
      {h + "\n", "línea 3: se esperaba"},
      {h + "\r\n", "línea 3: se esperaba"},
      // Names: the extraction's rules, one spelling, nothing Windows refuses.
      {h + file_line("../a"), "línea 3: el nombre tiene una parte vacía, \".\" o \"..\""},
      {h + file_line("a/../b"), "\"..\""},
      {h + file_line("./a"), "\"..\""},
      {h + file_line("/a"), "ruta absoluta"},
      {h + file_line("a//b"), "parte vacía"},
      {h + "folder a/\n", "parte vacía"},
      {h + file_line("a\\b"), "el nombre lleva \"\\\""},
      {h + file_line("C:a"), "el nombre lleva \":\""},
      {h + file_line("a:stream"), "el nombre lleva \":\""},
      {h + file_line("a*b"), "el nombre lleva \"*\""},
      {h + file_line("a\tb"), "carácter de control"},
      {h + file_line("a\rb"), "carácter de control"},
      {h + file_line("a\xC2\x85"), "carácter de control"},
      {h + file_line("a\xFF"), "el nombre no es UTF-8"},
      {h + file_line("\xC3("), "el nombre no es UTF-8"},
      {h + file_line("_internal/NUL"), "Windows no admite"},
      {h + file_line("com1.dll"), "Windows no admite"},
      {h + file_line("a./b"), "Windows no admite"},
      {h + file_line("b "), "Windows no admite"},
      // The same file twice, as Windows sees it, or a file in the way of a folder.
      {h + file_line("a.dll") + file_line("a.dll"), "línea 4: \"a.dll\" ya está en la lista"},
      {h + file_line("Lib/A.DLL") + file_line("lib/a.dll"), "línea 4: \"lib/a.dll\" ya está"},
      {h + file_line("ÑANDÚ.txt") + file_line("ñandú.txt"), "línea 4"},
      {h + "folder x\n" + file_line("X"), "línea 4: \"X\" ya está"},
      {h + file_line("a") + file_line("A/b"), "\"A/b\" está dentro de \"A\", que es un archivo"},
      {h + "folder d\n" + file_line("d/e/f") + file_line("D/E"), "está dentro de"},
  };
  for (const auto& [text, reason] : cases) {
    auto parsed = parse_manifest(text);
    // Records the failure and moves on, so one text wrongly accepted does not hide the results of
    // the rest, and error() is not called on a value.
    if (parsed.has_value()) {
      ADD_FAILURE() << "taken: " << text;
      continue;
    }
    EXPECT_NE(parsed.error().reason.find(reason), std::string::npos)
        << parsed.error().reason << "\n  for: " << text;
  }
}

TEST(Manifest, QuotesNamesPrintably) {
  // The name holds an ESC and a BEL, the form of a sequence that sets a terminal's title. It is
  // refused for its control characters before the reserved NUL is looked at, and the reason must
  // not carry the raw ESC.
  auto parsed = parse_manifest(kHead + file_line("\x1B]0;x\x07/NUL"));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().reason.find('\x1B'), std::string::npos) << parsed.error().reason;
}

// Makes a line of `file` with a name that brings the line to exactly `bytes` bytes.
std::string line_of_length(size_t bytes, char fill) {
  // With an empty name and its line end removed, the line is 72 bytes: "file 3 ", 64 digits and a
  // space. `bytes` must not be less, or the subtraction below would wrap. For 8192 the name gets
  // 8120 characters; the line end comes on top.
  std::string line = file_line("");
  line.pop_back();
  return line + std::string(bytes - line.size(), fill) + "\n";
}

TEST(Manifest, LineLengthBound) {
  EXPECT_TRUE(parse_manifest(kHead + line_of_length(kMaxLineBytes, 'n')).has_value());
  auto over = parse_manifest(kHead + line_of_length(kMaxLineBytes + 1, 'n'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().reason, "línea 3: la línea ocupa 8193 bytes, más que el máximo de 8192");
  // The CR of a CRLF does not count.
  std::string crlf = line_of_length(kMaxLineBytes, 'n');
  // Goes in just before the final LF, making 8193 bytes ahead of it, of which the CR is not
  // counted.
  crlf.insert(crlf.size() - 1, "\r");
  EXPECT_TRUE(parse_manifest(kHead + crlf).has_value());
}

TEST(Manifest, EntryCountBound) {
  std::string text = kHead;
  // Numbers as names keep the entries distinct. At 13 bytes a line or less the text stays far
  // below kMaxManifestBytes, so only the entry count can refuse it.
  for (size_t i = 0; i < kMaxEntries; ++i) text += "folder " + std::to_string(i) + "\n";
  auto at_bound = parse_manifest(text);
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error().reason;
  EXPECT_EQ(at_bound->entries.size(), kMaxEntries);
  auto over = parse_manifest(text + "folder x\n");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().reason, "lista más de 100000 entradas");
}

TEST(Manifest, SizeBound) {
  // Exactly kMaxManifestBytes of valid manifest, then one byte more.
  std::string text;
  text.reserve(kMaxManifestBytes + 1);
  text = kHead;
  // Adds lines of 8000 bytes, line end included, while more than 8193 bytes are missing. The gap
  // left is therefore between 194 and 8193 bytes, which one last line can fill: long enough for
  // line_of_length and within kMaxLineBytes.
  for (size_t i = 0; kMaxManifestBytes - text.size() > kMaxLineBytes + 1; ++i) {
    std::string line = line_of_length(7999, 'n');
    std::string number = std::to_string(i);
    // Overwrites the end of the name, just before the line end, with the counter; otherwise the
    // second line would be refused as a duplicate.
    line.replace(line.size() - 1 - number.size(), number.size(), number);
    text += line;
  }
  // The - 1 leaves room for the line end. With the 161 bytes of kHead and 2097 lines before it,
  // 1055 bytes are missing, so this line has 1054.
  text += line_of_length(kMaxManifestBytes - text.size() - 1, 'z');
  ASSERT_EQ(text.size(), kMaxManifestBytes);
  auto at_bound = parse_manifest(text);
  EXPECT_TRUE(at_bound.has_value()) << at_bound.error().reason;

  // Lengthens the last name by one byte, which leaves the line valid, so the total size alone is
  // at fault.
  text.insert(text.size() - 1, "z");
  auto over = parse_manifest(text);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().reason, "ocupa 16777217 bytes, más que el máximo de 16777216");
}

TEST(Manifest, NameRulesAlone) {
  // Spaces, several dots, a leading dot and letters outside ASCII are all accepted. "É" has 0x89
  // as its second byte, which must not be taken for a control character.
  for (const char* good : {"tarvion.exe", "_internal/a b/c.d", "ñandú/É.txt", "a.b.c", ".hidden"})
    EXPECT_FALSE(name_problem(good).has_value()) << good;
  // Needs the Unicode lower-casing, because an ASCII-only one would leave "Ñ" and "Ú" as they are.
  EXPECT_EQ(windows_name_key("Lib/ÑANDÚ.DLL"), windows_name_key("lib/ñandú.dll"));
  EXPECT_NE(windows_name_key("a"), windows_name_key("b"));
}

}  // namespace
}  // namespace delta
