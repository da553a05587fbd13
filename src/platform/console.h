// The console: the updater's only user interface.
//
// Every message is formatted whole and handed over in one write, so that a line never mixes
// with another. Standard output is flushed at every line end and standard error is not
// buffered, which keeps the two streams in order on a shared console. On Windows an
// interactive console whose output code page is not UTF-8 gets the text as UTF-16, so that
// accents, box drawing and emoji show whatever the code page; files and pipes get the UTF-8
// bytes unchanged. The code page itself is never changed.
//
// The messages themselves are written where each step is, in Spanish, as the users know
// them. A few keep the odd spellings users have always seen ("direccin", "finaliz",
// "proceder"): they are deliberate, and the tests pin them, so do not correct them.
#ifndef VELMORA_PLATFORM_CONSOLE_H_
#define VELMORA_PLATFORM_CONSOLE_H_

#include <string>
#include <string_view>

namespace platform::console {

enum class Stream { Out, Err };

/// A message as the console shows it: every line passes platform::printable, so that a
/// server's reply or a name from a listing quoted in it cannot drive the terminal (escape
/// sequences, C1 controls, a carriage return that overwrites the line) or reorder the text
/// (bidirectional overrides). The line ends are kept; the updater's own texts, which hold no
/// other control, come out unchanged.
std::string shown_on_console(std::string_view text);

/// Writes one message to a stream in one write, as shown_on_console() makes it. Only the
/// progress bar, which draws with escape sequences of its own, writes around it.
void write(Stream stream, std::string_view text);
inline void out(std::string_view text) { write(Stream::Out, text); }
inline void err(std::string_view text) { write(Stream::Err, text); }

/// True when the stream is an interactive terminal (a console on Windows).
bool is_terminal(Stream stream);

/// Turns on ANSI colour sequences for a terminal stream (virtual-terminal processing on
/// Windows consoles; nothing to do elsewhere). Returns false when the terminal refuses.
bool enable_colors(Stream stream);

/// How a message reaches a stream on this platform.
enum class Encoding { Utf8Bytes, Utf16Console };
/// Decides between UTF-8 bytes and UTF-16 console writes: only an interactive console
/// whose output code page is not UTF-8 (65001) gets UTF-16.
Encoding choose_encoding(bool is_console, unsigned output_code_page);

/// Where the messages go instead of the process's streams, for tests that read the
/// transcript of a run. Only one sink is active at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Stream stream, std::string_view text) = 0;
};
/// Installs a sink (nullptr restores the real streams); returns the previous one.
Sink* set_sink(Sink* sink);

/// Receives a copy of every message as the console shows it, wherever the message goes (the
/// real streams or a sink), and the lines meant for the copy alone (note()): the run's log
/// keeps what the run showed without any step knowing of it.
class Copy {
 public:
  virtual ~Copy() = default;
  virtual void copy(Stream stream, std::string_view shown) = 0;
};
/// Installs a copy (nullptr: none); returns the previous one.
Copy* set_copy(Copy* copy);

/// A message for the copy alone, as shown_on_console() makes it: what the console shows
/// otherwise (the progress bar's last state) or not at all (how long a step took).
void note(std::string_view text);

namespace detail {
/// The platform side: writes to the real stream of the process.
void write_native(Stream stream, std::string_view text);
}  // namespace detail

}  // namespace platform::console

#endif  // VELMORA_PLATFORM_CONSOLE_H_
