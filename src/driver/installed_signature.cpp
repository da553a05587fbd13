/*
 * Weighs the server's signature against the one recorded at the last installation, which settles
 * whether the package is skipped, refused or fetched. Judging only reads the record; writing it
 * belongs after a whole installation, because the next judgement measures against it.
 */
#include "driver/installed_signature.h"

#include <optional>

#include "platform/console.h"
#include "platform/fs.h"
#include "signing/minisign.h"
#include "signing/signature_record.h"
#include "util/format.h"

namespace driver {

PackageVerdict judge_package_signature(const std::string& fetched, const std::string& exe_path,
                                       const run::UpdaterSettings& settings) {
  PackageVerdict changed;
  auto fresh = signing::vendor_signature(settings.signing_key, fetched);
  // Leaves vendor_comment unset, so the text of an unverified signature is never passed on as the
  // vendor's.
  if (!fresh) return changed;
  // The launch needs the executable: one that went missing is installed again.
  if (signing::read_record_bytes(settings.signature_record) == fetched &&
      platform::path_exists(exe_path))
    return {PackageVerdict::Kind::Unchanged, signing::shown_comment(fresh->trusted_comment),
            fresh->trusted_comment};
  // Reached when the signature differs or the executable is missing. With 1800000000 recorded, a
  // signature stamped 1700000000, or one with no timestamp, is refused.
  if (auto why = signing::rollback_against_record(settings.signature_record,
                                                    settings.signing_key, *fresh))
    return {PackageVerdict::Kind::Refused, std::move(*why), fresh->trusted_comment};
  changed.vendor_comment = fresh->trusted_comment;
  return changed;
}

void record_installed_signature(const std::string& raw, const run::UpdaterSettings& settings) {
  // A failed write is printed but not returned, so the caller carries on with the installation in
  // place.
  if (auto written = signing::write_signature_record(settings.signature_record, raw);
      !written) {
    platform::console::err(util::format("No se pudo guardar la firma instalada en {}: {}\n",
                                        settings.signature_record, written.error().text()));
  }
}

}  // namespace driver
