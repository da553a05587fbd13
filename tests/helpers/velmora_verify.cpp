// Checks a file's minisign signature with the project's verifier, for the benchmark
// (bench/verify.sh, beside `minisign -V`) and for checking a signed package by hand:
//
//   velmora_verify PUBLIC_KEY FILE [SIGNATURE_FILE]
//
// PUBLIC_KEY is the base64 line of the .pub file (what UPDATER_SIGNING_KEY holds);
// SIGNATURE_FILE defaults to FILE.minisig. The file is hashed in pieces as the download
// does, then checked. Exit code 0 when the signature verifies.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/args.h"
#include "platform/fs.h"
#include "signing/minisign.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "velmora_verify: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::command_line_args(argc, argv);
  if (args.size() < 3 || args.size() > 4) {
    return fail("usage: velmora_verify PUBLIC_KEY FILE [SIGNATURE_FILE]");
  }
  const std::string& path = args[2];
  const std::string sig_path = args.size() == 4 ? args[3] : path + ".minisig";

  auto key = signing::parse_public_key(args[1]);
  if (!key) return fail(key.error().reason);

  auto sig_file = platform::open_for_read(sig_path);
  if (!sig_file) return fail(sig_path + ": " + sig_file.error().text());
  // One byte over the cap, so that a file too large is seen as such by the parser.
  std::string sig_text(signing::kMaxSignatureFileBytes + 1, '\0');
  size_t have = 0;
  while (have < sig_text.size()) {
    auto n = sig_file->read(
        std::span(reinterpret_cast<uint8_t*>(sig_text.data()) + have, sig_text.size() - have));
    if (!n) return fail(sig_path + ": " + n.error().text());
    if (*n == 0) break;
    have += *n;
  }
  sig_text.resize(have);
  auto signature = signing::parse_signature(sig_text);
  if (!signature) return fail(signature.error().reason);

  auto file = platform::open_for_read(path);
  if (!file) return fail(path + ": " + file.error().text());
  signing::FileHasher hasher;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = file->read(buf);
    if (!n) return fail(path + ": " + n.error().text());
    if (*n == 0) break;
    hasher.update(std::span(buf).first(*n));
  }
  if (auto checked = signing::verify(*key, *signature, hasher.finish()); !checked) {
    return fail("La firma del paquete no es válida: " + checked.error().reason);
  }
  std::printf("Firma verificada: %s\n",
              signing::printable_comment(signature->trusted_comment).c_str());
  return 0;
}
