/*
 * Takes console messages as the console's copy, cuts them into lines, puts the elapsed seconds
 * before each, replaces the secrets and appends the result to the log file. Lines gather in memory
 * while the state is Holding, go to the file once start_writing makes it Writing, and are dropped
 * after an error makes it Failed. The file is opened anew for each append, which is also where
 * rotation is decided.
 */
#include "driver/run_log.h"

#include <cstdio>

#include "platform/fs.h"
#include "util/format.h"

namespace driver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII only, whatever the locale: the bytes of an accented letter in UTF-8 end a word here.
bool is_word_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the text goes on from `at` (a position just outside a match) with more of the same
// word or number: a letter or digit, or a decimal point or comma followed by a digit.
bool continues_word(std::string_view text, size_t at, int step) {
  // A position before the start wraps to a huge size_t and reads as '\0', like one past the end,
  // so neither edge needs its own check.
  auto char_at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
  char c = char_at(at);
  if (is_word_char(c)) return true;
  // For the secret "417" in "0.417", the character before the match is '.' and the next one
  // outward is '0', so the match belongs to a number. In "clave.417" the next one is 'e', and the
  // match stands.
  return (c == '.' || c == ',') && is_digit(char_at(at + step));
}

// A view, not a copy: the string must outlive its use.
std::span<const uint8_t> bytes_of(const std::string& text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::expected<platform::File, platform::SysError> open_for_append(const std::string& path) {
  return platform::open_file(path,
                             platform::OpenOptions{.write = true, .create = true, .append = true});
}

}  // namespace

LogOptions log_options(const run::UpdaterSettings& settings) {
  LogOptions options;
  options.path = settings.log_file;
  options.old_path = settings.old_log_file;
  options.max_bytes = settings.log_max_bytes;
  // Either password may be empty; without_secrets skips it.
  options.secrets = {settings.ftp_password, settings.archive_password};
  return options;
}

RunLog::RunLog(LogOptions options) : options_(std::move(options)) {
  previous_ = platform::console::set_copy(this);
}

// The console was given a pointer to this object, so the earlier copy goes back before the object
// is gone.
RunLog::~RunLog() { platform::console::set_copy(previous_); }

void RunLog::copy(platform::console::Stream, std::string_view shown) {
  // give_up's own message comes back through here; without this return it would be appended, fail
  // and be reported again without end.
  if (state_ == State::Failed) return;
  add_lines(shown);
}

// Each line of a message with the seconds since the start; the blank lines that space the
// console out say nothing in the log.
void RunLog::add_lines(std::string_view text) {
  // Read once per message, so that its lines share one time; 12.5 s gives "[  12.500] ".
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "[%8.3f] ", secs);
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Text without a final newline still makes a line of its own, and the next message starts
    // another.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.find_first_not_of(' ') == std::string_view::npos) continue;
    lines.push_back(prefix + without_secrets(line, options_.secrets) + "\n");
  }
  if (lines.empty()) return;
  if (state_ == State::Holding) {
    held_.insert(held_.end(), lines.begin(), lines.end());
    return;
  }
  append(lines, /*first=*/false);
}

void RunLog::start_writing(bool may_rotate) {
  if (state_ != State::Holding) return;
  // Set before the append: if that fails, give_up's Failed must be the state that stays.
  state_ = State::Writing;
  may_rotate_ = may_rotate;
  std::vector<std::string> held = std::move(held_);
  held_.clear();
  if (!held.empty()) append(held, /*first=*/true);
}

void RunLog::append(const std::vector<std::string>& lines, bool first) {
  auto file = open_for_append(options_.path);
  if (!file) return give_up(file.error());
  if (may_rotate_) {
    auto size = file->size();
    if (!size) return give_up(size.error());
    // The whole batch is counted beforehand, so one message is not split between two files.
    uint64_t adding = 0;
    for (const std::string& line : lines) adding += line.size();
    // A run's first lines start a new file while there is still room for the rest of it.
    uint64_t room = first ? options_.max_bytes / 4 * 3 : options_.max_bytes;
    // With a bound of 1048576 bytes, a run's first lines rotate past 786432 and later ones past
    // 1048576. An empty log is not renamed, so a batch larger than the bound still goes in whole.
    if (*size > 0 && *size + adding > room) {
      (void)file->close();
      if (auto renamed = platform::rename_replace(options_.path, options_.old_path); !renamed)
        return give_up(renamed.error());
      // The name is free after the rename, so this creates an empty file.
      file = open_for_append(options_.path);
      if (!file) return give_up(file.error());
    }
  }
  for (const std::string& line : lines) {
    // An error midway leaves the lines already written in the log and drops the rest.
    if (auto written = file->write_all(bytes_of(line)); !written)
      return give_up(written.error());
  }
}

void RunLog::give_up(const platform::SysError& error) {
  state_ = State::Failed;
  held_.clear();
  platform::console::err(util::format(
      "⚠️ No se puede escribir el registro {}: {}. La actualización sigue sin registro.\n",
      options_.path, error.text()));
}

std::string log_header(const platform::LocalTime& when, std::string_view app_name,
                       const run::UpdaterSettings& settings) {
  auto yes_no = [](bool on) { return on ? "sí" : "no"; };
  // The signing key shows only as yes or no, by whether it is empty.
  return util::format(
      "▶ {} · velmora_pull {} · paquete: {} · firma: {} · omitir sin cambios: {} · delta: {}\n",
      platform::format_local_time(when), settings.updater_version, app_name,
      yes_no(!settings.signing_key.empty()), yes_no(settings.skip_unchanged),
      yes_no(settings.delta_updates));
}

std::string without_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    // An empty secret would match at each position, and the loop would insert stars without end.
    if (secret.empty()) continue;
    // Each edge is checked on its own: "#a1" is replaced in "x#a1" but kept in "#a12".
    bool check_before = is_word_char(secret.front());
    bool check_after = is_word_char(secret.back());
    size_t at = 0;
    while ((at = out.find(secret, at)) != std::string::npos) {
      size_t end = at + secret.size();
      bool inside_word = (check_before && at > 0 && continues_word(out, at - 1, -1)) ||
                         (check_after && continues_word(out, end, 1));
      if (inside_word) {
        // One character on, not the secret's length, so that an overlapping match is still found:
        // with "1-1" in "21-1-1" the match at 1 is refused, the one at 3 is taken, and "21-***"
        // results.
        ++at;
        continue;
      }
      out.replace(at, secret.size(), "***");
      // Past the three stars, so that a secret made of stars does not match its own replacement.
      at += 3;
    }
  }
  return out;
}

}  // namespace driver
