/*
 * Turns a template into a list of pieces, renders those pieces as one line of text, and decides
 * when that line is drawn. make_progress_style reports bad input up front, so render_progress has
 * no error path and relies on at least two bar characters being there. ProgressBar holds the
 * changing state: advance counts bytes and redraws at a limited rate, break_line makes room for a
 * message, and draw_final ends the line and passes a summary to the console. The bar takes no
 * lock, so calls on one object must not overlap.
 */
#include "transfer/progress_bar.h"

#include <cmath>
#include <cstdio>

#include "platform/console.h"
#include "platform/unicode.h"
#include "util/byte_size.h"

namespace transfer {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// The index in kNames is the ANSI colour digit, so the order of the names matters: "cyan" is at
// index 6 and gives "\x1b[36m".
std::expected<std::string, std::string> color_sequence(std::string_view name) {
  static constexpr std::string_view kNames[] = {"black", "red",     "green", "yellow",
                                                "blue",  "magenta", "cyan",  "white"};
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == name) return "\x1b[3" + std::to_string(i) + "m";
  return std::unexpected("unknown colour \"" + std::string(name) + "\" in the progress template");
}

// "40.cyan/blue": the cell count, then the colours of the done and the to-do part.
std::expected<void, std::string> parse_bar_options(std::string_view options,
                                                   ProgressStyle::Piece& piece) {
  // This default survives when the width is left out, as in "{bar}", "{bar:}" or "{bar:.cyan}".
  piece.width = 20;
  std::string_view width = options.substr(0, options.find('.'));
  if (!width.empty()) {
    size_t cells = 0;
    for (char c : width) {
      // The limit is tested before the next digit is added, which keeps cells far from overflow.
      // The largest width accepted is therefore 100009: cells is 10000 when the last 9 arrives,
      // and one more digit would be refused.
      if (c < '0' || c > '9' || cells > 10000)
        return std::unexpected("bad bar width \"" + std::string(width) + "\"");
      cells = cells * 10 + static_cast<size_t>(c - '0');
    }
    piece.width = cells;
  }
  // Equal sizes mean there was no dot, so the colours stay empty. A dot with nothing after it goes
  // on and is refused as an unknown colour.
  if (width.size() == options.size()) return {};
  std::string_view colors = options.substr(width.size() + 1);
  std::string_view done = colors.substr(0, colors.find('/'));
  auto done_seq = color_sequence(done);
  if (!done_seq) return std::unexpected(done_seq.error());
  piece.done_color = *done_seq;
  // "40.cyan" colours both parts cyan; the to-do colour is replaced below if a slash follows, and
  // then a name must come after it.
  piece.todo_color = *done_seq;
  if (done.size() < colors.size()) {
    auto todo_seq = color_sequence(colors.substr(done.size() + 1));
    if (!todo_seq) return std::unexpected(todo_seq.error());
    piece.todo_color = *todo_seq;
  }
  return {};
}

std::expected<ProgressStyle::Piece, std::string> parse_field(std::string_view field) {
  using Field = ProgressStyle::Field;
  size_t colon = field.find(':');
  std::string_view name = field.substr(0, colon);
  ProgressStyle::Piece piece;
  if (name == "bar") {
    piece.field = Field::Bar;
    auto ok =
        parse_bar_options(colon == std::string_view::npos ? "" : field.substr(colon + 1), piece);
    if (!ok) return std::unexpected(ok.error());
    return piece;
  }
  if (name == "elapsed_precise") {
    piece.field = Field::ElapsedPrecise;
  } else if (name == "bytes") {
    piece.field = Field::Bytes;
  } else if (name == "total_bytes") {
    piece.field = Field::TotalBytes;
  } else if (name == "eta") {
    piece.field = Field::Eta;
  } else {
    return std::unexpected("unknown field \"" + std::string(name) + "\" in the progress template");
  }
  // Tests for the colon rather than for text after it, so "{bytes:}" is refused as well.
  if (colon != std::string_view::npos)
    return std::unexpected("the field \"" + std::string(name) + "\" takes no options");
  return piece;
}

ProgressStyle::Piece literal_piece(std::string text) {
  ProgressStyle::Piece piece;
  piece.text = std::move(text);
  return piece;
}

}  // namespace

std::expected<ProgressStyle, std::string> make_progress_style(std::string_view templ,
                                                              std::string_view chars) {
  ProgressStyle style;
  std::u32string decoded;
  if (!platform::decode_utf8(chars, decoded))
    return std::unexpected("the progress characters are not valid UTF-8");
  if (decoded.size() < 2) return std::unexpected("the progress bar needs at least two characters");
  // One code point becomes one cell. Storing each as its own UTF-8 string lets the renderer index
  // by cell although the characters may differ in byte length.
  for (char32_t c : decoded) {
    std::string one;
    platform::append_utf8(one, c);
    style.chars.push_back(one);
  }

  std::string literal;
  for (size_t i = 0; i < templ.size(); ++i) {
    char c = templ[i];
    if ((c == '{' || c == '}') && i + 1 < templ.size() && templ[i + 1] == c) {
      literal += c;  // "{{" and "}}" stand for the brace itself
      ++i;
      continue;
    }
    // A single "}" outside a field also lands here and is kept as ordinary text.
    if (c != '{') {
      literal += c;
      continue;
    }
    size_t close = templ.find('}', i);
    if (close == std::string_view::npos)
      return std::unexpected("unclosed \"{\" in the progress template");
    auto piece = parse_field(templ.substr(i + 1, close - i - 1));
    if (!piece) return std::unexpected(piece.error());
    // The text gathered so far has to go in before the field to keep the template's order:
    // "[{bar:4}]" becomes the literal "[", the bar, and then "]", which is added after the loop.
    if (!literal.empty()) {
      style.pieces.push_back(literal_piece(literal));
      literal.clear();
    }
    style.pieces.push_back(std::move(*piece));
    i = close;
  }
  if (!literal.empty()) style.pieces.push_back(literal_piece(literal));
  return style;
}

// Negative times count as zero and part seconds are dropped. Hours are not wrapped into days, so
// they may take more than two digits.
std::string format_elapsed(std::chrono::milliseconds elapsed) {
  long long secs = elapsed.count() < 0 ? 0 : elapsed.count() / 1000;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

std::string format_eta(std::chrono::seconds left) {
  struct Unit {
    long long secs;
    char letter;
  };
  // Must stay sorted from largest to smallest, since the first unit that fits wins. The division
  // drops the remainder: 3599 seconds gives "59m", not "1h".
  static constexpr Unit kUnits[] = {{365LL * 86400, 'y'}, {7LL * 86400, 'w'}, {86400, 'd'},
                                    {3600, 'h'},          {60, 'm'},          {1, 's'}};
  long long secs = left.count() < 0 ? 0 : left.count();
  for (const Unit& unit : kUnits)
    if (secs >= unit.secs) return std::to_string(secs / unit.secs) + unit.letter;
  return "0s";
}

std::chrono::seconds estimate_left(uint64_t position, uint64_t length,
                                   std::chrono::milliseconds elapsed) {
  // Besides giving zero for a finished transfer, this prevents a division by zero and keeps length
  // - position from wrapping when more bytes arrive than were announced.
  if (position == 0 || position >= length || elapsed.count() <= 0) return std::chrono::seconds(0);
  long double per_byte_ms = static_cast<long double>(elapsed.count()) / position;
  long double left_ms = per_byte_ms * static_cast<long double>(length - position);
  long double left_s = std::floor(left_ms / 1000.0L);
  // A tiny position against a huge length can exceed what long long holds, and converting such a
  // value would be undefined.
  if (left_s > 1e15L) left_s = 1e15L;
  return std::chrono::seconds(static_cast<long long>(left_s));
}

std::string render_progress(const ProgressStyle& style, uint64_t position, uint64_t length,
                            std::chrono::milliseconds elapsed, bool colors) {
  using Field = ProgressStyle::Field;
  std::string out;
  for (const ProgressStyle::Piece& piece : style.pieces) {
    switch (piece.field) {
      case Field::Literal:
        out += piece.text;
        break;
      case Field::ElapsedPrecise:
        out += format_elapsed(elapsed);
        break;
      case Field::Bytes:
        out += util::byte_size_text(position, util::ByteUnits::Binary);
        break;
      case Field::TotalBytes:
        out += util::byte_size_text(length, util::ByteUnits::Binary);
        break;
      case Field::Eta:
        out += format_eta(estimate_left(position, length, elapsed));
        break;
      case Field::Bar: {
        // Nothing to fetch counts as all done.
        long double done =
            length == 0 ? 1.0L
                        : std::min<long double>(1.0L, static_cast<long double>(position) / length);
        long double fill = done * piece.width;
        size_t full = static_cast<size_t>(fill);
        size_t head = done > 0 && full < piece.width ? 1 : 0;
        size_t todo = piece.width - full - head;
        const std::vector<std::string>& chars = style.chars;
        if (colors) out += piece.done_color;
        for (size_t i = 0; i < full; ++i) out += chars.front();
        if (head) {
          // With two characters there is no middle one, and the head looks like a cell still to
          // do. With "=abc " there are three steps: a fill of 0.4 gives step 1, which is "b". The
          // clamp below keeps the index on the middle characters should rounding reach the next
          // step.
          size_t steps = chars.size() - 2;  // the characters between "done" and "to do"
          if (steps == 0) {
            out += chars.back();
          } else {
            auto step = static_cast<size_t>((fill - full) * steps);
            out += chars[1 + std::min(step, steps - 1)];
          }
        }
        if (colors) out += std::string(kReset) + piece.todo_color;
        for (size_t i = 0; i < todo; ++i) out += chars.back();
        if (colors) out += kReset;
        break;
      }
    }
  }
  return out;
}

std::string progress_summary(uint64_t position, uint64_t length,
                             std::chrono::milliseconds elapsed) {
  long long ms = elapsed.count() > 0 ? elapsed.count() : 0;
  // Under a millisecond counts as one, so that the speed stays a number.
  auto per_second = static_cast<uint64_t>(static_cast<long double>(position) * 1000.0L /
                                          static_cast<long double>(ms > 0 ? ms : 1));
  char secs[48];
  // The padding to three digits matters: 62005 ms must read "62.005", not "62.5".
  std::snprintf(secs, sizeof secs, "%lld.%03lld", ms / 1000, ms % 1000);
  return "📥 Descarga: " + util::byte_size_text(position, util::ByteUnits::Binary) + " de " + util::byte_size_text(length, util::ByteUnits::Binary) +
         " en " + secs + " s (" + util::byte_size_text(per_second, util::ByteUnits::Binary) + "/s)\n";
}

ProgressBar::ProgressBar(uint64_t length, ProgressStyle style, DrawFn draw, bool colors)
    : length_(length),
      style_(std::move(style)),
      draw_(std::move(draw)),
      colors_(colors),
      start_(Clock::now()) {}

// Bytes are counted before any early return, so skipped redraws lose nothing and a bar without a
// draw function still knows its position. The integer division makes the interval 66 ms; the first
// frame, or the first after break_line, does not wait for it.
void ProgressBar::advance(uint64_t bytes) {
  position_ += bytes;
  if (!draw_) return;
  if (drawn_ && Clock::now() - last_draw_ < std::chrono::milliseconds(1000 / kRedrawsPerSecond))
    return;
  draw(false);
}

void ProgressBar::draw_final() {
  if (draw_) draw(true);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
  platform::console::note(progress_summary(position_, length_, elapsed));
}

// Clearing drawn_ makes a second call do nothing and frees the next advance from the throttle. The
// size goes back to zero because the new line holds no remains to pad over.
void ProgressBar::break_line() {
  if (!draw_ || !drawn_) return;
  draw_("\n");
  drawn_ = false;
  last_size_ = 0;
}

void ProgressBar::draw(bool final) {
  Clock::time_point now = Clock::now();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
  std::string line = render_progress(style_, position_, length_, elapsed, colors_);
  // Taken before padding or the escape sequence is added, so last_size_ describes the frame
  // itself. After a frame of 60 bytes, one of 57 gets three spaces, and the next is measured
  // against 57.
  size_t size = line.size();
  // Clear what a longer earlier frame left behind: with the escape sequence where the
  // terminal understands them, else with spaces.
  if (colors_) {
    line += "\x1b[K";
  } else if (size < last_size_) {
    line.append(last_size_ - size, ' ');
  }
  last_size_ = size;
  std::string frame = "\r" + line;
  if (final) frame += "\n";
  draw_(frame);
  last_draw_ = now;
  drawn_ = true;
}

// Off a terminal the bar gets a null draw function, so it counts and still logs its summary. On
// one, the result of enable_colors also decides how draw clears leftovers.
ProgressBar make_terminal_bar(uint64_t length, ProgressStyle style) {
  if (!platform::console::is_terminal(platform::console::Stream::Err))
    return ProgressBar(length, std::move(style), nullptr, false);
  bool colors = platform::console::enable_colors(platform::console::Stream::Err);
  auto draw = [](std::string_view frame) {
    platform::console::detail::write_native(platform::console::Stream::Err, frame);
  };
  return ProgressBar(length, std::move(style), draw, colors);
}

}  // namespace transfer
