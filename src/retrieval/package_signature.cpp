/*
 * Fetches a package's detached signature over FTP and, once the package's hash is known, decides
 * whether the run may install it. The text from fetch_signature is what
 * check_fetched_package_signature later takes as `minisig`; it verifies that text first, and
 * accept then checks for a rollback. Both refusals end in refuse_package_signature, while a failed
 * fetch only returns an error for the caller to act on.
 */
#include "retrieval/package_signature.h"

#include "ftp/file_retrieval.h"
#include "platform/console.h"
#include "signing/signature_record.h"
#include "util/format.h"

namespace retrieval {

std::string signature_name(const std::string& file) {
  return file + ".minisig";
}

std::expected<std::string, signing::Error> fetch_signature(ftp::FtpSession& session,
                                                           const std::string& file) {
  std::string name = signature_name(file);
  // Capped at the limit itself, a longer file would look like one that just fits.
  auto contents = ftp::retrieve_small(session, name, signing::kMaxSignatureFileBytes + 1);
  if (!contents)
    return std::unexpected(
        signing::Error{signing::ErrorKind::NotFetched,
                       util::format("no se pudo descargar {}: {}", name, contents.error().text())});
  return std::move(*contents);
}

std::unexpected<run::Stop> refuse_package_signature(const std::string& reason) {
  std::string text = util::format("La firma del paquete no es válida: {}", reason);
  // Printed before the move below gives the text away.
  platform::console::err(text + "\n");
  return run::stop(run::Stop::Kind::SkipInstallation, std::move(text));
}

namespace {
// A signature that verified is still refused when it would take the installed package back
// to an earlier release.
run::StepResult<std::string> accept(const run::UpdaterSettings& settings,
                                    signing::Signature signature) {
  // A value here is the reason to refuse. This comes before the success line, so a rollback is
  // never announced as verified.
  if (auto why = signing::rollback_against_record(settings.signature_record, settings.signing_key,
                                         signature))
    return refuse_package_signature(*why);
  platform::console::out(
      util::format("🔏 Firma verificada: {}\n", signing::shown_comment(signature.trusted_comment)));
  return std::move(signature.raw);
}
}  // namespace

run::StepResult<std::string> check_fetched_package_signature(const run::UpdaterSettings& settings,
                                                             const std::string& minisig,
                                                             const signing::FileHash& hash) {
  auto signature = signing::check_signature(settings.signing_key, minisig, hash);
  if (!signature) return refuse_package_signature(signature.error().reason);
  return accept(settings, std::move(*signature));
}

}  // namespace retrieval
