/*
 * Exercises signature parsing, verification and comment reading on .minisig fixtures and on
 * altered copies of them. A case takes a good signature apart into lines, changes one line or its
 * decoded bytes and joins it up again, so a refusal can be put down to that change. check() runs
 * the result through check_signature, with the line of key_a.pub as the built-in key and a hash
 * fed in pieces. Tests that read fixtures start with VELMORA_REQUIRE_FIXTURES(); the hash and
 * comment-text tests build their input in place.
 */
#include "signing/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_env.h"
#include "util/hex.h"

// Signatures made by the real minisign (tests/fixtures/signing.sh); each refused case below
// changes one thing in them.
namespace signing {
namespace {

std::string fixture(const std::string& name) {
  return test_env::read_file(test_env::fixture("signing/" + name));
}

// Cuts at LF and drops it; a CR before it would stay on the line. A final LF adds no empty line,
// so "a\nb\n" gives two lines, and empty text gives none. join_lines ends the last line with LF
// too, so it restores exactly only text that ended in one.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The second line of a .pub file: what UPDATER_SIGNING_KEY holds.
std::string key_line(const std::string& pub_name) { return split_lines(fixture(pub_name)).at(1); }

// EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
// that returns one. If the fixture does not parse, the failure is recorded and an all-zero key
// lets the test go on.
PublicKey key_a() {
  auto key = parse_public_key(key_line("key_a.pub"));
  EXPECT_TRUE(key.has_value());
  return key.value_or(PublicKey{});
}

// Hashes in uneven pieces, the way a download hands them over.
FileHash hash_of(const std::string& data) {
  FileHasher hasher;
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  size_t at = 0;
  // Pieces grow 1, 4, 13, 40, 121 and so on, so their ends fall at odd places within BLAKE2b's
  // 128-byte blocks. 300000 bytes take twelve calls, the last cut to the 167146 that remain. Empty
  // data never enters the loop, so finish() then runs with no update() before it.
  for (size_t piece = 1; at < bytes.size(); piece = piece * 3 + 1) {
    size_t n = std::min(piece, bytes.size() - at);
    hasher.update(bytes.subspan(at, n));
    at += n;
  }
  return hasher.finish();
}

std::string base64(const std::vector<uint8_t>& bytes) {
  // The macro's length counts a terminating NUL: 74 bytes need 100 characters, so 101 are
  // allocated. The NUL has to go before the text becomes part of a line.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::vector<uint8_t> unbase64(const std::string& text) {
  std::vector<uint8_t> out(text.size());
  size_t len = 0;
  // With no characters to ignore and no end pointer, libsodium fails unless it can decode the text
  // to its end, so a stray CR or space on the line shows up here.
  EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

// Applies `edit` to the decoded bytes of line `index` of a .minisig and encodes them again.
std::string edit_decoded_line(const std::string& minisig, size_t index,
                              const std::function<void(std::vector<uint8_t>&)>& edit) {
  auto lines = split_lines(minisig);
  auto bytes = unbase64(lines.at(index));
  edit(bytes);
  lines.at(index) = base64(bytes);
  return join_lines(lines);
}

std::string replace_line(const std::string& minisig, size_t index, const std::string& line) {
  auto lines = split_lines(minisig);
  lines.at(index) = line;
  return join_lines(lines);
}

std::expected<Signature, Error> check(const std::string& minisig, const std::string& package) {
  return check_signature(key_line("key_a.pub"), minisig, hash_of(package));
}

TEST(Minisign, AcceptsWhatMinisignSigned) {
  VELMORA_REQUIRE_FIXTURES();
  const std::string package = fixture("package.bin");
  struct Case {
    std::string name;
    std::string minisig;
    std::string comment;  // empty: minisign's own, with a timestamp
  };
  const std::string comment_sig = fixture("package_comment.minisig");
  std::string crlf;
  for (const auto& line : split_lines(comment_sig)) crlf += line + "\r\n";
  const std::vector<Case> cases = {
      {"default comment", fixture("package.bin.minisig"), ""},
      {"-t comment", comment_sig, "tarvion 2.1"},
      {"CRLF line ends", crlf, "tarvion 2.1"},
      {"no final line end", comment_sig.substr(0, comment_sig.size() - 1), "tarvion 2.1"},
      {"lines after the fourth", comment_sig + "more\n", "tarvion 2.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = check(c.minisig, package);
    ASSERT_TRUE(sig.has_value()) << sig.error().reason;
    // raw has to keep the CRLFs, the absent last line end and the line after the fourth, though
    // none of them affects the parsed fields.
    EXPECT_EQ(sig->raw, c.minisig);
    if (c.comment.empty()) {
      EXPECT_TRUE(sig->trusted_comment.starts_with("timestamp:")) << sig->trusted_comment;
      EXPECT_TRUE(sig->trusted_comment.ends_with("\tfile:package.bin\thashed"));
      EXPECT_TRUE(comment_timestamp(sig->trusted_comment).has_value());
    } else {
      EXPECT_EQ(sig->trusted_comment, c.comment);
      EXPECT_FALSE(comment_timestamp(sig->trusted_comment).has_value());
    }
  }
}

TEST(Minisign, RefusesEveryBadCase) {
  VELMORA_REQUIRE_FIXTURES();
  const std::string package = fixture("package.bin");
  const std::string good = fixture("package_comment.minisig");
  const std::string other_key = fixture("package_other_key.minisig");
  std::string one_byte_changed = package;
  one_byte_changed[package.size() / 2] ^= 0x01;
  const auto a_id = key_a().key_id;

  struct Case {
    std::string name;
    std::string minisig;
    std::string package;
    ErrorKind kind;
    std::string reason_holds;
  };
  // Some cases fix the order of the checks too. With our key ID copied over bytes 2 to 9, the
  // other key's signature gets past the ID comparison and fails on the hash. Changing byte 40,
  // inside the signature, also spoils what the global signature covers, yet ContentMismatch is
  // expected, so the hash is checked before the comment. Cutting at 96 characters keeps whole
  // groups of four, so the line still decodes, to 72 bytes. The added "A" follows the padding of a
  // 64-byte value and cannot be decoded.
  const std::vector<Case> cases = {
      {"one byte of the package changed", good, one_byte_changed, ErrorKind::ContentMismatch,
       "el contenido del paquete no coincide con la firma"},
      {"one byte appended to the package", good, package + "x", ErrorKind::ContentMismatch,
       "no coincide"},
      {"signed by another key", other_key, package, ErrorKind::OtherKey,
       "la firma es de otra clave (ID " + key_id_text(parse_public_key(key_line("key_b.pub"))
                                                         .value_or(PublicKey{})
                                                         .key_id) +
           "; se esperaba " + key_id_text(a_id) + ")"},
      {"another key's signature carrying our key ID",
       edit_decoded_line(other_key, 1,
                         [&](auto& b) { std::copy(a_id.begin(), a_id.end(), b.begin() + 2); }),
       package, ErrorKind::ContentMismatch, "no coincide"},
      {"legacy form (minisign -l)", fixture("package_legacy.minisig"), package, ErrorKind::Legacy,
       "forma antigua"},
      {"trusted comment changed", replace_line(good, 2, "trusted comment: tarvion 9.9"), package,
       ErrorKind::CommentMismatch, "el comentario de confianza no coincide con su firma"},
      {"trusted comment taken from another signature",
       replace_line(good, 2, split_lines(fixture("package.bin.minisig"))[2]), package,
       ErrorKind::CommentMismatch, "comentario de confianza"},
      {"signature bytes changed",
       edit_decoded_line(good, 1, [](auto& b) { b[40] ^= 0x80; }), package,
       ErrorKind::ContentMismatch, "no coincide"},
      // Damaged files: refused before any check of the contents.
      {"empty file", "", package, ErrorKind::BadSignatureFile, "vacío"},
      {"only two lines", join_lines({split_lines(good)[0], split_lines(good)[1]}), package,
       ErrorKind::BadSignatureFile, "le faltan líneas"},
      {"global signature line missing",
       join_lines({split_lines(good)[0], split_lines(good)[1], split_lines(good)[2]}), package,
       ErrorKind::BadSignatureFile, "le faltan líneas"},
      {"global signature line empty", replace_line(good, 3, ""), package,
       ErrorKind::BadSignatureFile, "le faltan líneas"},
      {"no untrusted comment line", replace_line(good, 0, "signature from minisign"), package,
       ErrorKind::BadSignatureFile, "untrusted comment"},
      {"no trusted comment line", replace_line(good, 2, "comment: tarvion 2.1"), package,
       ErrorKind::BadSignatureFile, "trusted comment"},
      {"bad base64 in the signature line",
       replace_line(good, 1, "RUQ*" + split_lines(good)[1].substr(4)), package,
       ErrorKind::BadSignatureFile, "línea de firma que no es base64"},
      {"signature line cut short",
       replace_line(good, 1, split_lines(good)[1].substr(0, 96)), package,
       ErrorKind::BadSignatureFile, "línea de firma de 72 bytes en lugar de 74"},
      {"signature line with a byte too many",
       edit_decoded_line(good, 1, [](auto& b) { b.push_back(0); }), package,
       ErrorKind::BadSignatureFile, "75 bytes en lugar de 74"},
      {"bad base64 in the global signature",
       replace_line(good, 3, split_lines(good)[3] + "A"), package,
       ErrorKind::BadSignatureFile, "firma global que no es base64"},
      {"global signature of the wrong length",
       edit_decoded_line(good, 3, [](auto& b) { b.resize(63); }), package,
       ErrorKind::BadSignatureFile, "firma global de 63 bytes"},
      {"unknown algorithm", edit_decoded_line(good, 1, [](auto& b) { b[1] = 'X'; }), package,
       ErrorKind::BadSignatureFile, "algoritmo de firma desconocido"},
      {"larger than the cap",
       replace_line(good, 2, "trusted comment: " + std::string(kMaxSignatureFileBytes, 'x')),
       package, ErrorKind::BadSignatureFile, "demasiado grande (más de 4096 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check(c.minisig, c.package);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, c.kind) << checked.error().reason;
    EXPECT_NE(checked.error().reason.find(c.reason_holds), std::string::npos)
        << checked.error().reason;
  }
}

// Without the file, the key ID and the global signature still tell a signature of ours from
// another key's or one with an edited comment (which could, say, carry a later timestamp).
TEST(Minisign, VerifiesCommentWithoutTheFile) {
  VELMORA_REQUIRE_FIXTURES();
  const std::string good = fixture("package_comment.minisig");
  struct Case {
    std::string name;
    std::string minisig;
    std::optional<ErrorKind> refused;
  };
  // The other key's global signature would not verify under key_a either, so expecting OtherKey
  // shows that the ID is compared first. Taking the comment from another of our signatures joins
  // two genuine parts that fail together, because the global signature binds a comment to one
  // signature.
  const std::vector<Case> cases = {
      {"ours", good, std::nullopt},
      {"ours, default comment", fixture("package.bin.minisig"), std::nullopt},
      {"signed by another key", fixture("package_other_key.minisig"), ErrorKind::OtherKey},
      {"trusted comment changed", replace_line(good, 2, "trusted comment: timestamp:9999999999"),
       ErrorKind::CommentMismatch},
      {"trusted comment taken from another signature",
       replace_line(good, 2, split_lines(fixture("package.bin.minisig"))[2]),
       ErrorKind::CommentMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = parse_signature(c.minisig);
    ASSERT_TRUE(sig.has_value()) << sig.error().reason;
    auto verified = verify_comment(key_a(), *sig);
    if (!c.refused) {
      EXPECT_TRUE(verified.has_value()) << verified.error().reason;
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error().kind, *c.refused) << verified.error().reason;
    }
  }
}

TEST(Minisign, ParsesPublicKeyLineOnly) {
  VELMORA_REQUIRE_FIXTURES();
  const std::string line = key_line("key_a.pub");
  auto key = parse_public_key(line);
  ASSERT_TRUE(key.has_value());
  // The .pub file's first line names the key by the ID minisign prints, which it writes
  // without leading zeros (one generated key in sixteen has one).
  std::string id = key_id_text(key->key_id);
  // An ID with one leading zero loses one digit. For all zeros find_first_not_of returns npos, and
  // the cap of size - 1, here 15, leaves a single 0 instead of an empty string.
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_EQ(split_lines(fixture("key_a.pub"))[0], "untrusted comment: minisign public key " + id);

  auto bytes = unbase64(line);
  // Overwrites the two algorithm bytes only, so the line still decodes to 42 bytes and nothing but
  // the algorithm can cause the refusal.
  auto with_prefix = [&](char a, char b) {
    auto copy = bytes;
    copy[0] = static_cast<uint8_t>(a);
    copy[1] = static_cast<uint8_t>(b);
    return base64(copy);
  };
  // The parser must trim nothing: a trailing space is refused, as is the whole .pub file. A
  // signature line is valid base64 but holds 74 bytes and not 42, and the ED that marks a
  // prehashed signature is no algorithm for a key.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"empty", ""},
      {"whole .pub file", fixture("key_a.pub")},
      {"trailing space", line + " "},
      {"one character short", line.substr(0, line.size() - 1)},
      {"not base64", "*" + line.substr(1)},
      {"a signature line", split_lines(fixture("package.bin.minisig"))[1]},
      {"algorithm ED", with_prefix('E', 'D')},
      {"other algorithm", with_prefix('X', 'd')},
  };
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(name);
    auto parsed = parse_public_key(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, ErrorKind::BadPublicKey);
    EXPECT_EQ(parsed.error().reason, "la clave pública incorporada no es una clave de minisign");
  }
}

TEST(Minisign, HashMatchesOneShotBlake2b) {
  // Piece by piece or whole, and empty: the same BLAKE2b-512 minisign computes.
  for (const std::string& data : {std::string(), std::string("abc"), std::string(300000, 'q')}) {
    FileHash whole{};
    crypto_generichash(whole.data(), whole.size(), reinterpret_cast<const uint8_t*>(data.data()),
                       data.size(), nullptr, 0);
    EXPECT_EQ(hash_of(data), whole) << data.size();
  }
}

TEST(Minisign, ContentHashIsBlake2b256) {
  // The values Python's hashlib.blake2b(data, digest_size=32) gives (what scripts/publish
  // writes into a manifest), whole and in pieces.
  auto hex = [](const ContentHash& hash) { return util::to_hex(hash); };
  struct Case {
    std::string data;
    const char* blake2b_256;
  };
  for (const auto& [data, expected] : {
           Case{"", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
           Case{"abc", "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
       }) {
    ContentHasher whole;
    // For the empty case this hands over an empty span, while the loop below makes no update()
    // call at all; both must give the hash of no bytes.
    whole.update(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    EXPECT_EQ(hex(whole.finish()), expected) << data;
    ContentHasher pieces;
    // Each span points at the loop's own copy of one character, gone by the next turn, so update()
    // has to be finished with the bytes when it returns.
    for (char c : data) pieces.update(std::span(reinterpret_cast<const uint8_t*>(&c), 1));
    EXPECT_EQ(hex(pieces.finish()), expected) << data;
  }
}

TEST(Minisign, PrintableCommentShowsControlsAsStandIns) {
  const std::string R = "\uFFFD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tarvion 2.1", "tarvion 2.1"},
      {"timestamp:1\tfile:a.zip\thashed", "timestamp:1 file:a.zip hashed"},
      {"a\x1b[2Jb\x07", "a" + R + "[2Jb" + R},
      {"del\x7f", "del" + R},
      {"versión ñ 🔏", "versión ñ 🔏"},
      {"c1\xc2\x9b" "31m", "c1" + R + "31m"},
      {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},
      {std::string("nul\0x", 5), "nul" + R + "x"},
      {"raw\x9b" "31m \xff\xfe", "raw" + R + "31m " + R + R},
      {"tarvion \u202E2.1", "tarvion " + R + "2.1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(printable_comment(in), out) << in;
}

TEST(Minisign, TimestampFromComment) {
  // A field may follow a space as well as a tab, but "mytimestamp:5" is not one. The value must be
  // digits to its end: "12a" is not read as 12. Nineteen nines exceed the int64_t limit of
  // 9223372036854775807 and give nothing. A bad field does not end the search, as the last case
  // shows.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"timestamp:1797330428\tfile:tarvion.zip\thashed", 1797330428},
      {"tarvion 2.1 timestamp:42", 42},
      {"tarvion 2.1", std::nullopt},
      {"timestamp:", std::nullopt},
      {"timestamp:12a", std::nullopt},
      {"timestamp:-5", std::nullopt},
      {"mytimestamp:5", std::nullopt},
      {"timestamp:9999999999999999999", std::nullopt},
      {"timestamp:x timestamp:7", 7},
  };
  for (const auto& [comment, seconds] : cases) {
    EXPECT_EQ(comment_timestamp(comment), seconds) << comment;
  }
}

// What users see of a comment: the vendor's text, not the time that only the updater reads.
TEST(Minisign, ShownCommentLeavesTheTimeOut) {
  // Only fields that read as a valid time or count of hours are dropped, along with the separator
  // beside them; tabs between what is left become spaces. EF BF BD is U+FFFD in UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"timestamp:1734000000\ttarvion 2.1", "tarvion 2.1"},  // the form scripts/publish signs
      {"timestamp:1\tfile:a.zip\thashed", "file:a.zip hashed"},  // minisign's own
      {"tarvion 2.1 timestamp:42", "tarvion 2.1"},
      {"tarvion 2.1", "tarvion 2.1"},
      {"timestamp:42", "timestamp:42"},  // nothing else to show
      {"timestamp:x\tv2", "timestamp:x v2"},  // not a time: left as it is
      {"timestamp:1\ta\x1b[2J", "a\xEF\xBF\xBD[2J"},  // still printable
      // A release in stages: the hours between groups are the updater's too.
      {"timestamp:1734000000\trollout:24\ttarvion 2.1", "tarvion 2.1"},
      {"timestamp:1\trollout:24", "timestamp:1 rollout:24"},
      {"timestamp:1\trollout:soon\tv2", "rollout:soon v2"},  // not hours: left as it is
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shown_comment(in), out) << in;
}

TEST(Minisign, RolloutFromComment) {
  using Kind = Rollout::Kind;
  // Zero hours is a valid count and differs from Missing, which also reports 0, by its kind alone.
  // The limit is inclusive: 8760 passes, 8761 does not. A malformed field comes back whole, name
  // included and with ESC replaced, but a well-formed one later in the comment still wins.
  struct Case {
    const char* comment;
    Kind kind;
    int64_t hours;
    const char* field;
  } cases[] = {
      {"timestamp:1800000000\trollout:24\ttarvion 2.1", Kind::Hours, 24, ""},
      {"timestamp:1800000000\trollout:0\ttarvion 2.1", Kind::Hours, 0, ""},
      {"tarvion 2.1 rollout:8760", Kind::Hours, 8760, ""},
      {"timestamp:1800000000\ttarvion 2.1", Kind::Missing, 0, ""},
      {"myrollout:5\tv2", Kind::Missing, 0, ""},
      {"rollout:\tv2", Kind::Malformed, 0, "rollout:"},
      {"rollout:-5", Kind::Malformed, 0, "rollout:-5"},
      {"rollout:1.5", Kind::Malformed, 0, "rollout:1.5"},
      {"rollout:8761", Kind::Malformed, 0, "rollout:8761"},
      {"rollout:99999999999999999999", Kind::Malformed, 0, "rollout:99999999999999999999"},
      {"rollout:2\x1b[2J", Kind::Malformed, 0, "rollout:2\xEF\xBF\xBD[2J"},
      {"rollout:x rollout:7", Kind::Hours, 7, ""},  // the first well-formed one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    Rollout r = comment_rollout(c.comment);
    EXPECT_EQ(r.kind, c.kind);
    // hours and field are compared for all kinds, so the one that does not apply must keep its
    // default, 0 or an empty string.
    EXPECT_EQ(r.hours, c.hours);
    EXPECT_EQ(r.field, c.field);
  }
}

TEST(Minisign, RollbackReason) {
  // The whole reason is compared, with the new time before the installed one, as in 100 < 200.
  // Equal times pass, so the same release can be installed again.
  struct Case {
    const char* installed;
    const char* fresh;
    std::optional<std::string> reason;
  } cases[] = {
      {"timestamp:200\tv2", "timestamp:100\tv1",
       "la firma es más antigua que la instalada (100 < 200)"},
      {"timestamp:200\tv2", "v1", "la firma no lleva fecha (timestamp:) y la instalada sí (200)"},
      {"timestamp:200\tv2", "timestamp:200\tv2 again", std::nullopt},  // the same time
      {"timestamp:200\tv2", "timestamp:300\tv3", std::nullopt},
      {"v2", "v1", std::nullopt},  // nothing to compare
      {"v2", "timestamp:100\tv1", std::nullopt},  // the first dated release
  };
  for (const Case& c : cases)
    EXPECT_EQ(rollback_reason(c.installed, c.fresh), c.reason) << c.installed << " / " << c.fresh;
}

}  // namespace
}  // namespace signing
