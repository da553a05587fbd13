// The download's progress bar on the terminal.
//
// The layout comes from a template of literal text and {fields}:
//   {elapsed_precise}        elapsed time, HH:MM:SS
//   {bar:W.done/todo}        a bar of W cells; the done part in colour `done`, the rest in
//                            `todo` (colours: black red green yellow blue magenta cyan white)
//   {bytes} {total_bytes}    bytes so far and the length, in binary units ("1.50 MiB")
//   {eta}                    estimated time left: a whole number and one of y w d h m s
// The bar is drawn with the style's characters: the first for done cells, the middle ones
// for the cell at the current position (finer steps first to last), the last for cells
// still to do.
//
// Rendering is a pure function of the position, the length and the elapsed time; the
// ProgressBar object only decides when to draw, so that the copy loop can advance it once
// per chunk at no noticeable cost.
#ifndef VELMORA_TRANSFER_PROGRESS_BAR_H_
#define VELMORA_TRANSFER_PROGRESS_BAR_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace transfer {

struct ProgressStyle {
  enum class Field { Literal, ElapsedPrecise, Bar, Bytes, TotalBytes, Eta };
  struct Piece {
    Field field = Field::Literal;
    std::string text;        // Literal only
    size_t width = 0;        // Bar: cells
    std::string done_color;  // Bar: ANSI colour sequences, empty for none
    std::string todo_color;
  };
  std::vector<Piece> pieces;
  std::vector<std::string> chars;  // one character (UTF-8) each; at least two
};

/// Builds a style from a template and its bar characters; the error says what is wrong.
std::expected<ProgressStyle, std::string> make_progress_style(std::string_view templ,
                                                              std::string_view chars);

/// One frame of the bar. `colors` adds the ANSI colour sequences.
std::string render_progress(const ProgressStyle& style, uint64_t position, uint64_t length,
                            std::chrono::milliseconds elapsed, bool colors);

/// "00:00:07", "01:02:03", "100:00:00".
std::string format_elapsed(std::chrono::milliseconds elapsed);
/// The largest unit the time fills at least once: "0s", "59s", "1m", "2h", "3d", "1w", "2y".
std::string format_eta(std::chrono::seconds left);
/// The time left at the average rate so far (zero while nothing has arrived).
std::chrono::seconds estimate_left(uint64_t position, uint64_t length,
                                   std::chrono::milliseconds elapsed);

/// The transfer in one line, for the run's log, which keeps no frames: "📥 Descarga: 1.50 MiB
/// de 1.50 MiB en 0.250 s (6.00 MiB/s)".
std::string progress_summary(uint64_t position, uint64_t length,
                             std::chrono::milliseconds elapsed);

/// A bar that is advanced by the copy loop and redrawn at most `kRedrawsPerSecond` times a
/// second. With a null `draw` it only counts.
class ProgressBar {
 public:
  static constexpr int kRedrawsPerSecond = 15;
  /// Receives a whole frame, carriage return and line end control included.
  using DrawFn = std::function<void(std::string_view frame)>;

  ProgressBar(uint64_t length, ProgressStyle style, DrawFn draw, bool colors);

  void advance(uint64_t bytes);
  /// Draws the last state and leaves the line, so later messages start on a fresh one; the
  /// run's log gets the state as one line (progress_summary), drawn or not.
  void draw_final();
  /// Leaves the line of a frame already drawn, so that a message can come between two
  /// frames; the next advance draws afresh on the line after it.
  void break_line();

  uint64_t position() const { return position_; }

 private:
  using Clock = std::chrono::steady_clock;
  void draw(bool final);

  uint64_t length_;
  uint64_t position_ = 0;
  ProgressStyle style_;
  DrawFn draw_;
  bool colors_;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  bool drawn_ = false;
  size_t last_size_ = 0;
};

/// A bar for a transfer of `length` bytes that belongs to the terminal itself: drawn only
/// when standard error is one, and straight onto it, never into the run's stream of
/// messages.
ProgressBar make_terminal_bar(uint64_t length, ProgressStyle style);

}  // namespace transfer

#endif  // VELMORA_TRANSFER_PROGRESS_BAR_H_
