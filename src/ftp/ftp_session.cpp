/*
 * Speaks the client side of FTP over a control connection that carries one command and its replies
 * at a time, with a separate data connection for each listing or download. An operation goes
 * through command(), which sends a line and checks the reply code; transfers go through
 * open_data_connection() and must be closed by finish_retrieval() or abort_retrieval() before the
 * next command, or replies and commands fall out of step. Replies share one buffered reader in the
 * session, and waits are bounded by FtpLimits, where zero means no limit. Failures come back as
 * FtpError values rather than exceptions.
 */
#include "ftp/ftp_session.h"

#include <algorithm>
#include <cstring>

#include "platform/unicode.h"
#include "util/format.h"

namespace ftp {

// ---- Errors -----------------------------------------------------------------------------

// The reply and the reason may quote the server: they are made printable here, so no
// caller ever shows or passes on its escapes.
std::string FtpError::text() const {
  // For a refused command the code shows up twice, as in "Invalid response: [550] 550 No", because
  // reply_text keeps the server's line with its own digits. A malformed reply quotes nothing and
  // falls out of the switch to the fixed text.
  switch (kind) {
    case FtpErrorKind::Connection:
      return "Connection error: " + platform::printable(reason);
    case FtpErrorKind::UnexpectedReply:
    case FtpErrorKind::RestRefused:
      return util::format("Invalid response: [{}] {}", reply_code,
                          platform::printable(reply_text));
    case FtpErrorKind::MalformedReply:
      break;
  }
  return "Response contains an invalid syntax";
}

FtpError FtpError::connection(const platform::SysError& error) {
  return connection(error.text());
}

FtpError FtpError::connection(std::string reason) {
  FtpError e;
  e.kind = FtpErrorKind::Connection;
  e.reason = std::move(reason);
  return e;
}

FtpError FtpError::malformed() {
  FtpError e;
  e.kind = FtpErrorKind::MalformedReply;
  return e;
}

namespace {

// Compares against a fixed ASCII set, so the answer does not depend on the locale and a negative
// char (a byte above 127) is fine, which it would not be for std::isspace.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The result is a view into the caller's text, so it must not outlive it.
std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The decoded text is thrown away; only the verdict counts.
bool is_valid_utf8(std::string_view text) {
  std::u32string ignored;
  return platform::decode_utf8(text, ignored);
}

FtpError unexpected(const FtpReply& reply) {
  FtpError e;
  e.kind = FtpErrorKind::UnexpectedReply;
  e.reply_code = detail::shown_code(reply.code);
  // The repaired string is a temporary that lasts until the end of this statement, so the trimmed
  // view has to be copied into a string here.
  e.reply_text = std::string(trim_end(platform::repair_utf8(reply.text)));
  return e;
}

// Builds an unexpected<FtpError>, which converts to expected<T, FtpError> for whatever T the
// calling function returns, so the same helper serves them all.
template <typename T>
std::unexpected<FtpError> failure(T&& error) {
  return std::unexpected(FtpError(std::forward<T>(error)));
}

}  // namespace

// ---- Parsing rules ----------------------------------------------------------------------

namespace detail {

// A code outside the table becomes 0, so a reply "299 Hm" is shown as "[0] 299 Hm". This affects
// the error only: accepting a reply compares the code as received.
int shown_code(int code) {
  static constexpr int kKnown[] = {110, 120, 125, 150, 200, 202, 211, 212, 213, 214, 215, 220,
                                   221, 225, 226, 227, 228, 229, 230, 231, 232, 234, 250, 257,
                                   331, 332, 350, 421, 425, 426, 430, 434, 450, 451, 452, 500,
                                   501, 502, 503, 504, 530, 532, 550, 551, 552, 553};
  return std::find(std::begin(kKnown), std::end(kKnown), code) != std::end(kKnown) ? code : 0;
}

// "229 Extended mode (|||6446|)" gives 6446. A candidate without digits or without the closing
// "|)" is skipped and the search goes on, but a well-placed number that is too large ends it with
// nullopt.
std::optional<uint16_t> epsv_port(std::string_view text) {
  // The first "(|||digits|)" in the text.
  for (size_t at = text.find("(|||"); at != std::string_view::npos;
       at = text.find("(|||", at + 1)) {
    size_t digits = at + 4, end = digits;
    while (end < text.size() && is_digit(text[end])) ++end;
    // When the digits run to the end of the text, end equals text.size(); substr then gives an
    // empty view instead of throwing, and the candidate is skipped.
    if (end == digits || text.substr(end, 2) != "|)") continue;
    uint32_t port = 0;
    for (size_t i = digits; i < end; ++i) {
      port = port * 10 + static_cast<uint32_t>(text[i] - '0');
      // Checked after each digit so that port cannot wrap round: it is at most 65535 before a step
      // and so at most 655359 after it.
      if (port > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(port);
  }
  return std::nullopt;
}

// "213 5000\r\n" gives 5000. White space is required before the digits, so a bare "213" is not
// taken for a size of 213, and "213 abc5" is refused too.
std::optional<uint64_t> size_from_reply(std::string_view text) {
  // Digits that end the text, after white space.
  text = trim_end(text);
  size_t digits = text.size();
  while (digits > 0 && is_digit(text[digits - 1])) --digits;
  if (digits == text.size() || digits == 0 || !is_space(text[digits - 1])) return std::nullopt;
  uint64_t size = 0;
  for (size_t i = digits; i < text.size(); ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying whether size * 10 + digit still fits. With size at
    // 1844674407370955161, a last digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (size > (UINT64_MAX - digit) / 10) return std::nullopt;
    size = size * 10 + digit;
  }
  return size;
}

// An empty result means the argument may be sent. A CR or LF inside it would end the command line
// early and let the rest be read as a further command.
std::string argument_problem(std::string_view argument) {
  if (argument.find_first_of("\r\n") != std::string_view::npos)
    return "command argument contains a line break";
  if (argument.find('\0') != std::string_view::npos)
    return "command argument contains a NUL character";
  return {};
}

// Takes off one line end, LF first and then the CR before it; other white space stays, since it
// can belong to a file name. A blank line gives nullopt, so it is neither returned nor counted as
// a line by list().
std::optional<std::string> listing_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.empty()) return std::nullopt;
  return platform::repair_utf8(raw);
}

// Whole seconds are shown as such: 2000 ms reads "2 s", 1500 ms reads "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return util::format("{} s", d.count() / 1000);
  return util::format("{} ms", d.count());
}

}  // namespace detail

// ---- Waiting within limits --------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The shorter of two limits, zero standing for none.
milliseconds shorter(milliseconds a, milliseconds b) {
  // Without these two tests std::min would pick the zero, turning "no limit" on one side into no
  // limit at all: shorter(0, 300) must be 300.
  if (a.count() <= 0) return b;
  if (b.count() <= 0) return a;
  return std::min(a, b);
}

milliseconds left_until(Clock::time_point deadline, Clock::time_point now) {
  // Rounded up, because a remainder of 0.4 ms cut down to 0 would be passed on as "no limit". Zero
  // therefore comes back only once the deadline has been reached.
  auto left = std::chrono::ceil<milliseconds>(deadline - now);
  return left.count() > 0 ? left : milliseconds(0);
}

// Reads what arrives within `wait` (zero: without limit); timeout_error() when nothing did.
// The limit is set on the stream for this read (a receive time limit rather than a wait
// before the read: Wine's select does not wake for a connection reset).
std::expected<size_t, platform::SysError> read_within(platform::TcpStream& stream,
                                                      std::span<uint8_t> buf, milliseconds wait) {
  if (auto limited = stream.set_read_limit(wait); !limited) return std::unexpected(limited.error());
  return stream.read(buf);
}

}  // namespace

// ---- TransferPace -----------------------------------------------------------------------

std::chrono::milliseconds TransferPace::wait_left(Clock::time_point now) const {
  // Zero has two meanings here, no pace to keep or a window already over, so a caller has to know
  // which applies; read_paced() tests the pace settings itself.
  if (min_bytes_ == 0 || window_.count() <= 0) return milliseconds(0);
  return left_until(window_start_ + window_, now);
}

// Returns false when a window has ended with too few bytes. With 1000 bytes per 10 s, 400 bytes
// noted at 4 s are fine so far, and 500 more at 11 s end the window at 900, which fails.
bool TransferPace::note(uint64_t bytes, Clock::time_point now) {
  if (min_bytes_ == 0 || window_.count() <= 0) return true;
  window_bytes_ += bytes;
  if (now < window_start_ + window_) return true;
  if (window_bytes_ < min_bytes_) return false;
  // The new window starts now, not at the old one's end, and the count starts from zero: a surplus
  // from a fast window does not make up for a slow one later.
  window_start_ = now;
  window_bytes_ = 0;
  return true;
}

// ---- LineReader -------------------------------------------------------------------------

std::expected<size_t, FtpError> LineReader::read_line(const Source& source, std::string& line,
                                                      size_t max_bytes, std::string_view too_long) {
  // Appends to line without clearing it and returns how many bytes this call added. Zero means the
  // source ended with nothing more; a last piece without LF is still returned as a line.
  size_t appended = 0;
  for (;;) {
    // The source is asked only when the buffer is used up. Bytes read beyond one line's LF stay
    // between begin_ and end_ for the next call, so the same reader must serve a connection
    // throughout.
    if (begin_ == end_) {
      auto n = source(buffer_);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return appended;
      begin_ = 0;
      end_ = *n;
    }
    const uint8_t* start = buffer_.data() + begin_;
    size_t available = end_ - begin_;
    auto* lf = static_cast<const uint8_t*>(std::memchr(start, '\n', available));
    size_t take = lf ? static_cast<size_t>(lf - start) + 1 : available;
    // Measured before appending, so line never grows past the limit even when no LF arrives. The
    // LF counts, and so does what line already held on entry; zero turns the check off.
    if (max_bytes > 0 && line.size() + take > max_bytes)
      return std::unexpected(FtpError::connection(std::string(too_long)));
    line.append(reinterpret_cast<const char*>(start), take);
    appended += take;
    begin_ += take;
    if (lf) return appended;
  }
}

// ---- Data connection --------------------------------------------------------------------

FtpDataConnection::FtpDataConnection(platform::TcpStream stream, const FtpLimits& limits)
    : stream_(std::move(stream)),
      limits_(limits),
      pace_(limits.pace_bytes, limits.pace_window, Clock::now()),
      last_bytes_(Clock::now()) {}

// Reads once within both the silence limit and the pace. A failure carries either the system's
// error or, when the transfer is too slow, a text in gave_up, which lets list() treat them
// differently.
std::expected<size_t, FtpDataConnection::ReadFailure> FtpDataConnection::read_paced(
    std::span<uint8_t> buf) {
  auto too_slow = [&] {
    return std::unexpected(
        ReadFailure{std::nullopt,
                    util::format("the transfer received fewer than {} bytes in {}",
                                 limits_.pace_bytes, detail::duration_text(limits_.pace_window))});
  };
  // Needed because wait_left() also gives zero when there is no pace; without this test an unpaced
  // transfer would loop at the window check and never read.
  const bool paced = limits_.pace_bytes > 0 && limits_.pace_window.count() > 0;
  for (;;) {
    Clock::time_point now = Clock::now();
    milliseconds inactivity_left(0);
    if (limits_.inactivity.count() > 0) {
      // Silence is counted from the last successful read, so turns of this loop that end at a pace
      // window do not start it afresh.
      inactivity_left = left_until(last_bytes_ + limits_.inactivity, now);
      if (inactivity_left.count() == 0)
        return std::unexpected(ReadFailure{platform::timeout_error(), {}});
    }
    // A window that is already over is judged before waiting any longer.
    if (paced && pace_.wait_left(now).count() == 0) {
      // Noting zero bytes closes the window on what it has received. If that was enough, a new one
      // starts at now, so the next turn finds time left and goes on to read.
      if (!pace_.note(0, now)) return too_slow();
      continue;
    }
    milliseconds wait = shorter(inactivity_left, pace_.wait_left(now));
    // The limit is set only when the wait changes. Counted in whole milliseconds, it stays
    // the same over many reads of a fast transfer, and setting it is a system call each
    // time (under Wine, a round trip to the wineserver).
    if (wait != read_limit_) {
      // Marks the stream's limit as unknown until the call succeeds. A wait is never negative, so
      // after a failure the next read sets the limit again instead of trusting a stale value.
      read_limit_ = milliseconds(-1);
      if (auto limited = stream_.set_read_limit(wait); !limited)
        return std::unexpected(ReadFailure{limited.error(), {}});
      read_limit_ = wait;
    }
    auto n = stream_.read(buf);
    now = Clock::now();
    if (n) {
      // The bytes are noted before they are handed over: if they arrive after the window's end and
      // it still falls short, the read fails although data came.
      if (!pace_.note(*n, now)) return too_slow();
      last_bytes_ = now;
      return *n;
    }
    if (!platform::is_timeout(n.error())) return std::unexpected(ReadFailure{n.error(), {}});
    // The wait ran out: the window's end (judged on the next turn) or the silence limit.
  }
}

// Folds both sorts of ReadFailure into a Connection error, for callers that need not tell them
// apart.
std::expected<size_t, FtpError> FtpDataConnection::read(std::span<uint8_t> buf) {
  auto n = read_paced(buf);
  if (!n) {
    if (n.error().system) return failure(FtpError::connection(*n.error().system));
    return failure(FtpError::connection(std::move(n.error().gave_up)));
  }
  return *n;
}

// ---- Session ----------------------------------------------------------------------------

FtpSession::FtpSession(platform::TcpStream control, const FtpLimits& limits)
    : control_(std::move(control)), limits_(limits) {}

// The server speaks first, so its greeting is read before a command may go out. Only 220 will do;
// a 120 (ready later) is reported as an unexpected reply.
std::expected<FtpSession, FtpError> FtpSession::connect(const platform::SocketAddress& address,
                                                        const FtpLimits& limits) {
  auto stream = platform::connect_tcp(address, limits.connect);
  if (!stream) return failure(FtpError::connection(stream.error()));
  if (auto limited = stream->set_inactivity_limit(limits.inactivity); !limited)
    return failure(FtpError::connection(limited.error()));
  FtpSession session(std::move(*stream), limits);
  if (auto greeting = session.expect_reply({220}); !greeting)
    return std::unexpected(greeting.error());
  return session;
}

// Only writes. The caller has to read the reply before relying on the next one, because replies
// are matched to commands by order alone.
std::expected<void, FtpError> FtpSession::send_command(std::string_view verb,
                                                       std::optional<std::string_view> argument) {
  std::string line(verb);
  if (argument) {
    // Checked here as well as by the operations, which check before sending anything.
    if (std::string problem = detail::argument_problem(*argument); !problem.empty())
      return failure(FtpError::connection(std::move(problem)));
    line += ' ';
    line += *argument;
  }
  line += "\r\n";
  if (auto written = control_.write_all(line); !written)
    return failure(FtpError::connection(written.error()));
  return {};
}

// Returns the code from the first line and the text of all lines, line ends included.
std::expected<FtpReply, FtpError> FtpSession::read_reply() {
  // The whole reply must come within its time: a server that trickles it, a byte now and
  // then, never trips the silence limit.
  const Clock::time_point deadline = Clock::now() + limits_.reply_time;
  auto too_late = [&] {
    return FtpError::connection(util::format("the server's reply did not arrive within {}",
                                             detail::duration_text(limits_.reply_time)));
  };
  LineReader::Source source = [&](std::span<uint8_t> buf) -> std::expected<size_t, FtpError> {
    // Each wait is the shorter of the silence limit and the time left for the reply: with 30 s of
    // silence allowed but 5 s left, the read waits 5 s.
    milliseconds wait = limits_.inactivity;
    if (limits_.reply_time.count() > 0) {
      milliseconds left = left_until(deadline, Clock::now());
      if (left.count() == 0) return failure(too_late());
      wait = shorter(wait, left);
    }
    auto n = read_within(control_, buf, wait);
    if (!n) {
      // A timeout may come from either limit. Past the deadline it is reported as a late reply,
      // otherwise as the silence it was.
      if (platform::is_timeout(n.error()) && limits_.reply_time.count() > 0 &&
          Clock::now() >= deadline)
        return failure(too_late());
      return failure(FtpError::connection(n.error()));
    }
    return *n;
  };
  const std::string too_long =
      util::format("the server's reply is longer than {} bytes", limits_.reply_bytes);

  std::string line;
  auto n = reader_.read_line(source, line, limits_.reply_bytes, too_long);
  if (!n) return std::unexpected(n.error());
  // A closed connection gives an empty line, which is malformed like any short one.
  if (line.size() < 5 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]))
    return failure(FtpError::malformed());
  // "220 ready" gives 2 * 100 + 2 * 10 + 0. The digits were checked just above, so the sum lies
  // between 0 and 999.
  FtpReply reply{(line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'), line};
  if (line[3] == ' ') return reply;

  // A multi-line reply runs to the line that starts with the same code and a space.
  for (;;) {
    line.clear();
    // The limit covers the whole reply, so each further line gets what the earlier ones left. A
    // remainder of zero has to fail here, since read_line() would take it as no limit. The
    // subtraction cannot wrap, as no line was allowed past its room.
    size_t room = limits_.reply_bytes > 0 ? limits_.reply_bytes - reply.text.size() : 0;
    if (limits_.reply_bytes > 0 && room == 0) return failure(FtpError::connection(too_long));
    n = reader_.read_line(source, line, room, too_long);
    if (!n) return std::unexpected(n.error());
    if (*n == 0)
      return failure(
          FtpError::connection("the server closed the connection in the middle of a reply"));
    reply.text += line;
    // reply.text begins with the first line, so its first three characters are the opening code.
    // Inside a "230-" reply, a line "550 x" or "230-more" is just text; "230 done" ends it.
    if (line.size() >= 5 && line.compare(0, 3, reply.text, 0, 3) == 0 && line[3] == ' ')
      return reply;
  }
}

// A refused reply has still been read in full, so the session stays in step and can take another
// command.
std::expected<FtpReply, FtpError> FtpSession::expect_reply(std::initializer_list<int> accepted) {
  auto reply = read_reply();
  if (!reply) return reply;
  if (std::find(accepted.begin(), accepted.end(), reply->code) == accepted.end())
    return failure(unexpected(*reply));
  return reply;
}

std::expected<FtpReply, FtpError> FtpSession::command(std::string_view verb,
                                                      std::optional<std::string_view> argument,
                                                      std::initializer_list<int> accepted) {
  if (auto sent = send_command(verb, argument); !sent) return std::unexpected(sent.error());
  return expect_reply(accepted);
}

// Sends EPSV, then REST if asked, then the command itself, and returns once the server has
// announced the data. The transfer's closing reply is still to come and is left to the caller.
std::expected<FtpDataConnection, FtpError> FtpSession::open_data_connection(
    std::string_view verb, std::optional<std::string_view> argument,
    std::optional<uint64_t> restart) {
  auto epsv = command("EPSV", std::nullopt, {229});
  if (!epsv) return std::unexpected(epsv.error());
  if (!is_valid_utf8(epsv->text)) return failure(FtpError::malformed());
  auto port = detail::epsv_port(trim_end(epsv->text));
  // A 229 without a usable port is reported as an unexpected reply, so the error quotes what the
  // server said.
  if (!port) return failure(unexpected(*epsv));

  // Only the port is taken from the server: the data goes to the host already talked to.
  auto peer = control_.peer_address();
  if (!peer) return failure(FtpError::connection(peer.error()));

  // An offset of zero still sends "REST 0"; only nullopt leaves the command out. REST applies to
  // the transfer command after it, so nothing may go between them.
  if (restart) {
    auto rest = command("REST", std::to_string(*restart), {350});
    if (!rest) {
      // Only the kind changes, so a caller can tell a server that will not resume from other
      // failures; a lost connection keeps its own kind.
      if (rest.error().kind == FtpErrorKind::UnexpectedReply)
        rest.error().kind = FtpErrorKind::RestRefused;
      return std::unexpected(rest.error());
    }
  }

  // The data connection is made before the reply to this command is read, because a server may
  // hold back its 150 until the client has connected.
  if (auto sent = send_command(verb, argument); !sent) return std::unexpected(sent.error());
  auto data = platform::connect_tcp(platform::with_port(*peer, *port), limits_.connect);
  if (!data) return failure(FtpError::connection(data.error()));
  if (auto limited = data->set_inactivity_limit(limits_.inactivity); !limited)
    return failure(FtpError::connection(limited.error()));
  if (auto preliminary = expect_reply({150, 125}); !preliminary)
    return std::unexpected(preliminary.error());
  return FtpDataConnection(std::move(*data), limits_);
}

namespace {
// Refuses an argument before anything of the operation is sent.
std::expected<void, FtpError> check_argument(std::string_view argument) {
  // send_command() would catch this too, but for RETR only after EPSV and perhaps REST had gone
  // out.
  if (std::string problem = detail::argument_problem(argument); !problem.empty())
    return failure(FtpError::connection(std::move(problem)));
  return {};
}
}  // namespace

// Both arguments are checked first, so a password that cannot be sent is found before USER starts
// a login. A 230 to USER means no password is wanted, and PASS is not sent.
std::expected<void, FtpError> FtpSession::login(std::string_view user, std::string_view password) {
  if (auto ok = check_argument(user); !ok) return ok;
  if (auto ok = check_argument(password); !ok) return ok;
  auto reply = command("USER", user, {230, 331});
  if (!reply) return std::unexpected(reply.error());
  if (reply->code == 331) {
    if (auto pass = command("PASS", password, {230}); !pass) return std::unexpected(pass.error());
  }
  return {};
}

std::expected<void, FtpError> FtpSession::set_binary_type() {
  if (auto reply = command("TYPE I", std::nullopt, {200}); !reply)
    return std::unexpected(reply.error());
  return {};
}

// No separate check of the folder is needed: this is a single command, and send_command() checks
// its argument before writing.
std::expected<void, FtpError> FtpSession::change_folder(std::string_view folder) {
  if (auto reply = command("CWD", folder, {250}); !reply) return std::unexpected(reply.error());
  return {};
}

std::expected<std::vector<std::string>, FtpError> FtpSession::list() {
  auto data = open_data_connection("LIST", std::nullopt);
  if (!data) return std::unexpected(data.error());
  LineReader::Source source = [&](std::span<uint8_t> buf) -> std::expected<size_t, FtpError> {
    auto n = data->read_paced(buf);
    if (n) return *n;
    // A silent or slow server is a broken connection like anywhere else; any other failure
    // of the listing's data counts as a listing that cannot be read.
    if (!n.error().system) return failure(FtpError::connection(std::move(n.error().gave_up)));
    if (platform::is_timeout(*n.error().system))
      return failure(FtpError::connection(*n.error().system));
    return failure(FtpError::malformed());
  };
  const std::string too_long =
      util::format("a line of the listing is longer than {} bytes", limits_.listing_line_bytes);
  std::vector<std::string> lines;
  // Counts raw bytes, blank lines and line ends included, so a server sending nothing but empty
  // lines still meets the size limit although lines stays empty.
  uint64_t total = 0;
  // A reader of its own, since the bytes of the data connection must not mix with control replies
  // buffered in the session's reader.
  LineReader reader;
  std::string raw;
  for (;;) {
    // read_line() appends and measures its limit from what is already there, so a line left in raw
    // would be joined to the next one.
    raw.clear();
    auto n = reader.read_line(source, raw, limits_.listing_line_bytes, too_long);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    total += *n;
    if (limits_.listing_bytes > 0 && total > limits_.listing_bytes)
      return failure(FtpError::connection(
          util::format("the listing is larger than {} bytes", limits_.listing_bytes)));
    if (auto line = detail::listing_line(raw)) {
      // Tested before adding: with a limit of 2, two lines pass and the third that is not blank
      // fails.
      if (limits_.listing_lines > 0 && lines.size() == limits_.listing_lines)
        return failure(FtpError::connection(
            util::format("the listing has more than {} lines", limits_.listing_lines)));
      lines.push_back(std::move(*line));
    }
  }
  // Our end is closed first; then the reply that ends the transfer is read, so the next command
  // does not receive it. Without a 226 or 250 the lines are dropped and the error returned.
  data->stream().close();
  if (auto closing = expect_reply({226, 250}); !closing) return std::unexpected(closing.error());
  return lines;
}

std::expected<uint64_t, FtpError> FtpSession::size(std::string_view file) {
  auto reply = command("SIZE", file, {213});
  if (!reply) return std::unexpected(reply.error());
  // A size that is missing or does not fit in 64 bits is malformed, never zero, so it cannot be
  // mistaken for an empty file.
  if (!is_valid_utf8(reply->text)) return failure(FtpError::malformed());
  auto size = detail::size_from_reply(reply->text);
  if (!size) return failure(FtpError::malformed());
  return *size;
}

std::expected<std::string, FtpError> FtpSession::modified_time(std::string_view file) {
  auto reply = command("MDTM", file, {213});
  if (!reply) return std::unexpected(reply.error());
  if (!is_valid_utf8(reply->text)) return failure(FtpError::malformed());
  // "213 20261218051500" on one line; the time is the last word.
  std::string_view text = reply->text;
  // The line end has to go first: a '\n' still found below then means a reply of several lines,
  // which is refused.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  size_t space = text.find_last_of(' ');
  if (text.find('\n') != std::string_view::npos || space == std::string_view::npos ||
      space + 1 == text.size())
    return failure(FtpError::malformed());
  // The word is returned as the server wrote it, without checking that it is a date.
  return std::string(text.substr(space + 1));
}

std::expected<FtpDataConnection, FtpError> FtpSession::retrieve(std::string_view file) {
  if (auto ok = check_argument(file); !ok) return std::unexpected(ok.error());
  return open_data_connection("RETR", file);
}

std::expected<FtpDataConnection, FtpError> FtpSession::retrieve_from(std::string_view file,
                                                                     uint64_t offset) {
  if (auto ok = check_argument(file); !ok) return std::unexpected(ok.error());
  return open_data_connection("RETR", file, offset);
}

// Takes the connection by value, so it cannot be read again afterwards. An error here concerns the
// closing reply and can follow data that arrived whole.
std::expected<void, FtpError> FtpSession::finish_retrieval(FtpDataConnection data) {
  data.stream().close();
  if (auto closing = expect_reply({226, 250}); !closing) return std::unexpected(closing.error());
  return {};
}

// Stops a transfer early and leaves the session ready for the next command. If the server answers
// 426, 226 and then 200, the 426 is read before NOOP goes out, the loop passes over the 226 and
// returns at the 200.
std::expected<void, FtpError> FtpSession::abort_retrieval(FtpDataConnection data) {
  // The transfer's closing reply and the abort's make two replies on most servers, but the
  // count is never relied on: NOOP's 200 marks their end. NOOP goes out only once a reply
  // has come, because a server still in its transfer loop may read ABOR and NOOP at once
  // and drop the second (pure-ftpd does).
  constexpr int kMostRepliesBeforeNoop = 4;
  data.stream().close();
  if (auto sent = send_command("ABOR", std::nullopt); !sent) return sent;
  if (auto reply = read_reply(); !reply) return std::unexpected(reply.error());
  if (auto sent = send_command("NOOP", std::nullopt); !sent) return sent;
  // Bounded so that a server sending other replies without end cannot hold the caller here. The
  // 200 must be among the four replies read after the first.
  for (int i = 1; i <= kMostRepliesBeforeNoop; ++i) {
    auto reply = read_reply();
    if (!reply) return std::unexpected(reply.error());
    if (reply->code == 200) return {};
  }
  return failure(
      FtpError::connection("the server's replies to ABOR did not end with the one to NOOP"));
}

// Waits for the server's 221 but does not close control_ itself.
std::expected<void, FtpError> FtpSession::quit() {
  if (auto reply = command("QUIT", std::nullopt, {221}); !reply)
    return std::unexpected(reply.error());
  return {};
}

}  // namespace ftp
