#include "driver/rollout.h"

#include <array>
#include <span>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "util/format.h"

namespace driver {

namespace {

// The group the file holds: one digit of a group, with the line end an editor may add.
std::optional<int> read_group(const run::UpdaterSettings& settings) {
  const std::string& path = settings.rollout_group_file;
  // A link could hand this machine the group of whoever made it; the name is ours alone.
  if (platform::is_link(path)) return std::nullopt;
  auto file = platform::open_for_read(path);
  if (!file) return std::nullopt;
  std::array<uint8_t, 8> buf{};
  size_t got = 0;
  while (got < buf.size()) {
    auto n = file->read(std::span(buf).subspan(got));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  std::string_view text(reinterpret_cast<const char*>(buf.data()), got);
  if (text.ends_with("\n")) text.remove_suffix(1);
  if (text.ends_with("\r")) text.remove_suffix(1);
  if (text.size() != 1 || text[0] < '0' || text[0] >= '0' + settings.rollout_groups)
    return std::nullopt;
  return text[0] - '0';
}

int draw_group(const run::UpdaterSettings& settings) {
  auto drawn = platform::random_below(static_cast<uint32_t>(settings.rollout_groups));
  if (drawn) return static_cast<int>(*drawn);
  // A system without random numbers still spreads its machines over the groups.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      platform::now().time_since_epoch());
  return static_cast<int>(seconds.count() % settings.rollout_groups);
}

}  // namespace

int rollout_group(const run::UpdaterSettings& settings) {
  if (auto kept = read_group(settings)) return *kept;
  int group = draw_group(settings);
  if (auto written = platform::write_file(settings.rollout_group_file,
                                          util::format("{}\n", group));
      !written) {
    platform::console::err(util::format("⚠️ No se pudo guardar el grupo de actualización en {}: {}\n",
                                        settings.rollout_group_file, written.error().text()));
  }
  return group;
}

std::optional<std::chrono::sys_seconds> group_start(const signing::Rollout& rollout,
                                                    std::optional<int64_t> signed_at, int group) {
  if (rollout.kind != signing::Rollout::Kind::Hours || rollout.hours == 0 || group <= 0 ||
      !signed_at)
    return std::nullopt;
  // In seconds: a signed time may lie far beyond what a clock's finer ticks can hold.
  return std::chrono::sys_seconds(std::chrono::seconds(*signed_at + rollout.hours * 3600 * group));
}

run::StepResult<> wait_for_group(std::string_view vendor_comment, const run::RunContext& ctx,
                                 const run::UpdaterSettings& settings) {
  signing::Rollout rollout = signing::comment_rollout(vendor_comment);
  if (rollout.kind == signing::Rollout::Kind::Malformed) {
    platform::console::err(util::format(
        "⚠️ La firma del paquete lleva un campo de etapas no válido ({}); la versión nueva "
        "llega a todos los equipos a la vez\n",
        rollout.field));
    return {};
  }
  std::optional<int64_t> signed_at = signing::comment_timestamp(vendor_comment);
  // Only a release in stages needs the group: a vendor who never stages one leaves no file.
  if (rollout.kind != signing::Rollout::Kind::Hours || rollout.hours == 0 || !signed_at)
    return {};
  auto start = group_start(rollout, signed_at, rollout_group(settings));
  if (!start) return {};
  if (!platform::path_exists(ctx.exe_path)) return {};
  auto now = std::chrono::floor<std::chrono::seconds>(platform::now());
  if (now >= *start) return {};
  platform::console::out(util::format("⏳ La versión nueva llegará a este equipo a partir del {}\n",
                                      platform::local_date_time(*start)));
  return run::stop(run::Stop::Kind::NotYet);
}

}  // namespace driver
