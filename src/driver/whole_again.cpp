#include "driver/whole_again.h"

#include "platform/console.h"
#include "util/format.h"

namespace driver {

run::UpdaterSettings whole_download_settings(run::UpdaterSettings settings) {
  settings.download_resumes = 0;
  settings.cut_download_max_age_secs = 0;
  return settings;
}

bool extraction_may_be_the_pieces(bool pieced, const run::Stop& stop,
                                  const run::UpdaterSettings& settings) {
  // With the vendor's key the signature has proven the whole package before it was opened:
  // a failed extraction is then the release's own.
  return pieced && stop.kind == run::Stop::Kind::Postpone && settings.signing_key.empty();
}

void drop_pieced_package(run::RunContext& ctx, std::string_view why, platform::File file) {
  platform::console::err(
      util::format("⚠️  {}; se descarga de nuevo completo...\n", why));
  if (file.is_open()) (void)file.close();
  // Nothing under the name is worth keeping, whatever it is: the download makes it anew.
  if (platform::entry_kind(ctx.package_name) != platform::FileKind::Missing)
    (void)platform::remove_entry(ctx.package_name);
}

}  // namespace driver
