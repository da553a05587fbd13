// Placeholder until the self-update lands.
#include "selfupdate/self_update.h"

SelfUpdateResult check_self_update(FtpSession&, const std::string&, const UpdaterSettings&) {
  return NoSelfUpdate{};
}
