// The vendor's signature beside a download: fetched from the same server folder as the file
// it signs, and checked against the built-in key.
#ifndef VELMORA_RETRIEVAL_PACKAGE_SIGNATURE_H_
#define VELMORA_RETRIEVAL_PACKAGE_SIGNATURE_H_

#include <expected>
#include <string>

#include "ftp/ftp_session.h"
#include "run/run_context.h"
#include "signing/minisign.h"

namespace retrieval {

/// The name of the signature of `file`: "<file>.minisig".
std::string signature_name(const std::string& file);

/// The signature of `file` from the session's current folder, as received. It is read into
/// memory, so no more than one byte past signing::kMaxSignatureFileBytes is taken (the
/// check then calls it too large). A failure is a NotFetched signing::Error, whose reason
/// says so in the words of the other signature failures ("no se pudo descargar ...").
std::expected<std::string, signing::Error> fetch_signature(ftp::FtpSession& session,
                                                           const std::string& file);

/// After the package's download, with a key: checks the package's signature, fetched
/// before the download (`minisig`, as received), against the package's hash. A signature
/// that verifies is shown ("🔏 Firma verificada: ...") and is the value, as received (the
/// driver records it after the installation), unless it would take the installed package
/// back to an earlier release (settings.signature_record, see signature_record.h);
/// any failure stops the run with SkipInstallation, "La firma del paquete no es válida:
/// <reason>", so that the package is removed unopened and updating is not postponed.
run::StepResult<std::string> check_fetched_package_signature(const run::UpdaterSettings& settings,
                                                             const std::string& minisig,
                                                             const signing::FileHash& hash);

/// A refused signature: the line on standard error, and the stop that skips the
/// installation with the same text.
std::unexpected<run::Stop> refuse_package_signature(const std::string& reason);

}  // namespace retrieval

#endif  // VELMORA_RETRIEVAL_PACKAGE_SIGNATURE_H_
