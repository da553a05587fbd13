// Releases in stages. A vendor who signs a release with "rollout:<hours>" beside its time
// lets it reach one group of customers after another, so that a bad build shows itself on
// a few machines first and can be stopped (by publishing the previous release again) before
// it reaches the rest. Each machine draws its group the first time it meets a release in
// stages, and keeps it in the working folder.
#ifndef VELMORA_DRIVER_ROLLOUT_H_
#define VELMORA_DRIVER_ROLLOUT_H_

#include <chrono>
#include <optional>
#include <string_view>

#include "run/run_context.h"
#include "run/settings.h"
#include "signing/minisign.h"

namespace driver {

/// This machine's group, 0 to settings.rollout_groups - 1, as kept in
/// settings.rollout_group_file. A file that is missing, holds anything but the group's one
/// digit, or is a link, is replaced by a fresh draw, written as the run writes its other
/// files (a link is replaced, never written through). A draw that cannot be kept still
/// serves this run, with one line that says so.
int rollout_group(const run::UpdaterSettings& settings);

/// When group `group` may install a release signed at `signed_at` with `rollout`, if not at
/// once: group 0, a release without stages (no field, 0 hours, malformed) or without a
/// time installs at once; group g from signed_at + g × hours.
std::optional<std::chrono::sys_seconds> group_start(const signing::Rollout& rollout,
                                                    std::optional<int64_t> signed_at, int group);

/// The step, with the vendor's own trusted comment of the package's signature: when this
/// machine's group must still wait, says from when the release comes
/// ("⏳ La versión nueva llegará a este equipo a partir del dd/mm/aaaa hh:mm") and stops
/// the run so that the application starts as it is (no postponement). The group is read,
/// or drawn, only for a release in stages. A malformed "rollout:" field counts as none, with
/// one line. A machine without the application's executable never waits: it has nothing to
/// start meanwhile.
run::StepResult<> wait_for_group(std::string_view vendor_comment, const run::RunContext& ctx,
                                 const run::UpdaterSettings& settings);

}  // namespace driver

#endif  // VELMORA_DRIVER_ROLLOUT_H_
