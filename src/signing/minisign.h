// Checking a package against the vendor's minisign signature.
//
// The vendor signs each package with `minisign -Sm FILE`, which writes FILE.minisig: an
// Ed25519 signature over the BLAKE2b-512 hash of the file, plus a trusted comment that is
// signed too. The updater carries the vendor's public key (the base64 line of the .pub file)
// and refuses a package whose signature does not verify against it, so that whoever answers
// in the update server's place cannot hand out programs of their own.
//
// The package is hashed while it arrives (FileHasher), so the check costs no second read of
// a large file; the .minisig is small and read into memory whole (parse_signature).
//
// Every failure is a Error whose reason is a Spanish phrase starting in lower case, meant to
// follow "La firma del paquete no es válida: ".
#ifndef VELMORA_SIGNING_MINISIGN_H_
#define VELMORA_SIGNING_MINISIGN_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace signing {

enum class ErrorKind {
  BadPublicKey,      // the built-in key is not a minisign public key
  BadSignatureFile,  // the .minisig is too large, has lines missing or damaged
  OtherKey,          // signed by a key other than the built-in one
  Legacy,            // minisign's legacy form ("Ed": the whole file signed, not its hash)
  ContentMismatch,   // the signature does not verify over the file's hash
  CommentMismatch,   // the global signature does not verify over the trusted comment
  NotFetched,        // the .minisig could not be brought from where it is kept
};

struct Error {
  ErrorKind kind = ErrorKind::BadSignatureFile;
  std::string reason;  // Spanish, lower-case start, e.g. "la firma es de otra clave (...)"
};

/// A minisign .minisig is four short lines; anything larger is not one. minisign itself
/// allows longer comments, but no vendor needs a 4 KiB comment, and the file is read into
/// memory before anything about it is known.
inline constexpr size_t kMaxSignatureFileBytes = 4096;

/// The length of the BLAKE2b hash that prehashed signatures cover.
inline constexpr size_t kHashBytes = 64;
using FileHash = std::array<uint8_t, kHashBytes>;

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

/// Parses the base64 line of a minisign public key (the second line of the .pub file, the
/// text `minisign -P` takes): 42 bytes, "Ed", the key ID, the Ed25519 public key.
std::expected<PublicKey, Error> parse_public_key(std::string_view base64_line);

struct Signature {
  /// The .minisig exactly as received, byte for byte.
  std::string raw;
  /// "ED" (prehashed, minisign's default) or "Ed" (legacy).
  std::array<uint8_t, 2> algorithm{};
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  /// The text after "trusted comment: ", without the line's end. It is signed, so once
  /// verify() has passed it is the vendor's own; it may hold any bytes but CR and LF.
  std::string trusted_comment;
  /// Ed25519 signature over `signature` followed by `trusted_comment`.
  std::array<uint8_t, 64> global_signature{};
};

/// Parses the contents of a .minisig file: "untrusted comment: ..." line, base64 signature
/// line (algorithm, key ID, signature), "trusted comment: ..." line, base64 global signature
/// line. Lines may end in LF or CRLF; anything after the fourth line is ignored, as minisign
/// does. Checks only the form; verify() checks the contents.
std::expected<Signature, Error> parse_signature(std::string_view file_contents);

/// The BLAKE2b-512 hash of a file handed in piece by piece, as it downloads.
class FileHasher {
 public:
  FileHasher();
  FileHasher(FileHasher&&) noexcept;
  FileHasher& operator=(FileHasher&&) noexcept;
  ~FileHasher();

  void update(std::span<const uint8_t> bytes);
  /// The hash of everything handed to update(); the hasher is used up afterwards.
  FileHash finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

/// The BLAKE2b-256 hash of a file's contents, handed in piece by piece: what a package's
/// manifest records for each entry, so that an installed file can be told from the packed
/// one without the package. A hash of its own, not FileHash cut short: BLAKE2b's output
/// length is part of its parameters, and 32 bytes are plenty for telling contents apart.
inline constexpr size_t kContentHashBytes = 32;
using ContentHash = std::array<uint8_t, kContentHashBytes>;

class ContentHasher {
 public:
  ContentHasher();
  ContentHasher(ContentHasher&&) noexcept;
  ContentHasher& operator=(ContentHasher&&) noexcept;
  ~ContentHasher();

  void update(std::span<const uint8_t> bytes);
  /// The hash of everything handed to update(); the hasher is used up afterwards.
  ContentHash finish();

 private:
  std::unique_ptr<FileHasher::State> state_;
};

/// Checks a parsed signature the way `minisign -V` does, against the hash of the file:
/// the key ID is the built-in key's, the form is the prehashed "ED" (the legacy "Ed" is
/// refused), the signature verifies over the hash, and the global signature over the
/// signature and the trusted comment.
std::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                  const FileHash& file_hash);

/// The part of verify() that needs no file: the key ID is the built-in key's and the global
/// signature verifies over the signature and the trusted comment. A signature that passes is
/// the vendor's, for some file; which one only verify() can tell.
std::expected<void, Error> verify_comment(const PublicKey& key, const Signature& signature);

/// All of the above in one call, for the run: parses the built-in key line and the .minisig
/// as received, and checks it against the file's hash. On success, the signature (its
/// trusted comment is the vendor's).
std::expected<Signature, Error> check_signature(std::string_view public_key_line,
                                                std::string_view minisig_contents,
                                                const FileHash& file_hash);

/// The trusted comment for showing on a console: made platform::printable (controls,
/// bidirectional overrides and invalid UTF-8 become U+FFFD, so a comment cannot move the
/// cursor, clear the screen or reorder itself), with tabs as spaces.
std::string printable_comment(std::string_view trusted_comment);

/// The seconds of a "timestamp:<seconds>" field (fields are separated by tabs, as in the
/// comment minisign writes when no -t is given), if the comment has one.
std::optional<int64_t> comment_timestamp(std::string_view trusted_comment);

/// The longest a release in stages may wait between two groups: a year. A larger count is
/// a slip of the vendor's, not a plan.
inline constexpr int64_t kMaxRolloutHours = 8760;

/// What a trusted comment says about releasing in stages: a "rollout:<hours>" field beside
/// the time (the hours between one group of customers and the next, 0 to kMaxRolloutHours).
/// The first well-formed field counts; a "rollout:" field that is not a count of hours in
/// range, with no well-formed one, is Malformed.
struct Rollout {
  enum class Kind { Missing, Hours, Malformed };
  Kind kind = Kind::Missing;
  int64_t hours = 0;  // Kind::Hours
  std::string field;  // Kind::Malformed: the field as written, printable
};
Rollout comment_rollout(std::string_view trusted_comment);

/// The trusted comment as users see it: without its "timestamp:" and "rollout:" fields,
/// which only the updater reads (a release signed with
/// `timestamp:1734000000<TAB>rollout:24<TAB>tarvion 2.1` shows as "tarvion 2.1"), and
/// printable. A comment that holds nothing but those is shown whole.
std::string shown_comment(std::string_view trusted_comment);

/// Why a signature with `fresh_comment` may not take the place of one with
/// `installed_comment`: it was signed earlier, or it carries no "timestamp:" although the
/// installed one does (so that stripping the time cannot get an old release past the
/// comparison). Nothing when it may; an undated installed signature compares with nothing.
/// The reason follows "La firma del paquete no es válida: ".
std::optional<std::string> rollback_reason(std::string_view installed_comment,
                                           std::string_view fresh_comment);

/// A key ID as minisign prints it: 16 upper-case hex digits, most significant first.
std::string key_id_text(std::span<const uint8_t, 8> key_id);

}  // namespace signing

#endif  // VELMORA_SIGNING_MINISIGN_H_
