// Placeholders until package retrieval lands: every step goes on without touching the server.
#include "retrieval/download.h"
#include "retrieval/ftp_session.h"

StepOutcome open_ftp_session(const UpdaterSettings&, std::optional<FtpSession>& session) {
  session.emplace();
  return Proceed{};
}
StepOutcome choose_package_folder(FtpSession&, RunContext&) { return Proceed{}; }
StepOutcome download_package(FtpSession&, RunContext&, const UpdaterSettings&,
                             std::optional<platform::File>&) {
  return Proceed{};
}
void close_ftp_session(FtpSession&, RunContext&) {}
