/*
 * Reads the text of a package manifest into a Manifest and writes one back. parse_manifest goes
 * over the lines once and returns at the first problem: overall size, two header lines, then one
 * entry per line, whose name passes name_problem before windows_name_key makes a key of it. The
 * keys gather in two sets, one to catch a name listed twice and one of files alone, which a second
 * pass over the entries uses to find a file where a folder is needed. write_manifest is the
 * inverse and applies none of these checks.
 */
#include "delta/manifest.h"

#include <charconv>
#include <unordered_set>

#include "platform/unicode.h"
#include "util/format.h"
#include "util/hex.h"
#include "zip/names.h"

namespace delta {
namespace {

// The trailing space belongs to each prefix, so what follows it is already the first field. Reader
// and writer share these constants, which keeps the two in step.
constexpr std::string_view kPackagePrefix = "package ";
constexpr std::string_view kFilePrefix = "file ";
constexpr std::string_view kFolderPrefix = "folder ";

std::unexpected<ManifestError> fail(std::string reason) {
  return std::unexpected(ManifestError{std::move(reason)});
}

std::unexpected<ManifestError> fail_at(size_t line_number, std::string_view what) {
  return fail(util::format("línea {}: {}", line_number, what));
}

// Text from the file, quoted in a reason: shown, never obeyed by a terminal.
std::string quoted(std::string_view text) {
  // Counted in bytes, so the cut may fall inside a multi-byte character.
  constexpr size_t kShown = 80;
  std::string shown = platform::printable(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  return "\"" + shown + "\"";
}

// Takes the field before the next space off the front of `rest`.
std::optional<std::string_view> take_field(std::string_view& rest) {
  // Without a space `rest` stays as it was, so a caller can still quote it. Exactly one space is
  // dropped: "file  3" leaves an empty first field, which parse_size refuses.
  size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view field = rest.substr(0, space);
  rest.remove_prefix(space + 1);
  return field;
}

// A size as the writer spells it: decimal digits, no sign, no leading zero, fits 64 bits.
std::optional<uint64_t> parse_size(std::string_view text) {
  // The length test lets "0" through while "03" is refused, so a number has one spelling only.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits get this far, so what can still fail is the range: 18446744073709551616 is one
  // more than 64 bits hold.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_ascii(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // for ASCII.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The characters Windows refuses in a file name, controls aside.
bool windows_forbidden(char c) {
  return c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

}  // namespace

std::optional<std::string> name_problem(std::string_view name) {
  if (name.empty()) return "el nombre está vacío";
  if (!is_ascii(name)) {
    std::u32string code_points;
    if (!platform::decode_utf8(name, code_points)) return "el nombre no es UTF-8";
    // These controls take two bytes in UTF-8 (U+0085 is C2 85), so they must be looked for in the
    // decoded text. A byte test would also hit ordinary letters, since "É" is C3 89.
    for (char32_t cp : code_points)
      if (cp >= 0x80 && cp <= 0x9F) return "el nombre lleva un carácter de control";
  }
  // Going byte by byte is right for non-ASCII names too: the bytes of a multi-byte UTF-8 character
  // are all 0x80 or more and match nothing here.
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return "el nombre lleva un carácter de control";
    if (c == '\\') return "el nombre lleva \"\\\" (las carpetas se separan con \"/\")";
    if (windows_forbidden(c)) return util::format("el nombre lleva \"{}\", que Windows no admite", c);
  }
  // The loop below would refuse "/a" as well, for its empty first part; this test only gives the
  // clearer reason.
  if (name.front() == '/') return "el nombre es una ruta absoluta";
  size_t start = 0;
  // The `<=` is what catches a trailing slash: for "a/", start becomes 2, equal to the size, and
  // one more round finds an empty component. After a last component that is not empty, start is
  // size + 1 and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view component = name.substr(start, end - start);
    if (component.empty() || component == "." || component == "..")
      return "el nombre tiene una parte vacía, \".\" o \"..\"";
    if (zip::is_windows_reserved_component(component))
      return util::format("el nombre lleva {}, que Windows no admite como nombre de archivo",
                          quoted(component));
    start = end + 1;
  }
  // Implied by the rules above; kept as the extraction's own test of the same name.
  if (!zip::is_safe_relative_name(name)) return "el nombre sale de la carpeta de la aplicación";
  return std::nullopt;
}

std::string windows_name_key(std::string_view name) {
  // Nearly every name is ASCII, and a manifest may hold 100,000 of them.
  if (is_ascii(name)) {
    std::string key(name);
    // Works without the locale, unlike tolower, and leaves '/' alone: "Lib/A.DLL" becomes
    // "lib/a.dll".
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
  }
  return platform::to_lower_unicode(name);
}

uint64_t plaintext_bytes(const Manifest& manifest) {
  uint64_t total = 0;
  for (const ManifestEntry& entry : manifest.entries) total += entry.size;
  return total;
}

std::expected<Manifest, ManifestError> parse_manifest(std::string_view text) {
  if (text.size() > kMaxManifestBytes)
    return fail(util::format("ocupa {} bytes, más que el máximo de {}", text.size(),
                             kMaxManifestBytes));
  // A file cut short in its last line could otherwise pass with a shortened name. Empty text gets
  // past this test and is refused below for its missing header lines.
  if (!text.empty() && text.back() != '\n') return fail("la última línea no termina en salto de línea");

  Manifest manifest;
  std::unordered_set<std::string> keys;       // every entry's, as Windows compares names
  std::unordered_set<std::string> file_keys;  // the files' only
  uint64_t total = 0;
  size_t line_number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);  // there is one: the text ends in LF
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++line_number;
    // Removed before the length test, so the CR does not count towards the bound. Only one is
    // taken; a second CR would stay in the name and be refused as a control character.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineBytes)
      return fail_at(line_number, util::format("la línea ocupa {} bytes, más que el máximo de {}",
                                               line.size(), kMaxLineBytes));

    if (line_number == 1) {
      if (line != kManifestHeader)
        return fail_at(1, util::format("se esperaba \"{}\" y hay {}", kManifestHeader,
                                       quoted(line)));
      continue;
    }
    if (line_number == 2) {
      if (!line.starts_with(kPackagePrefix))
        return fail_at(2, util::format("se esperaba \"package <tamaño> <hash>\" y hay {}",
                                       quoted(line)));
      std::string_view rest = line.substr(kPackagePrefix.size());
      auto size_text = take_field(rest);
      auto size = size_text ? parse_size(*size_text) : std::nullopt;
      // A package cannot be empty, though a file entry can. When no space was found, size_text is
      // empty and the reason quotes the whole rest of the line.
      if (!size || *size == 0)
        return fail_at(2, util::format("el tamaño del paquete {} no es un número válido",
                                       quoted(size_text.value_or(rest))));
      // Takes everything left on the line, so a space after the hash makes it invalid.
      if (!util::from_hex(rest, manifest.package_hash))
        return fail_at(2, util::format("el hash del paquete {} no son 128 cifras hexadecimales "
                                       "en minúscula", quoted(rest)));
      manifest.package_size = *size;
      continue;
    }

    // Tested before the line is read, so entries and both key sets stop growing at the bound.
    if (manifest.entries.size() == kMaxEntries)
      return fail(util::format("lista más de {} entradas", kMaxEntries));
    ManifestEntry entry;
    std::string_view name;
    if (line.starts_with(kFilePrefix)) {
      std::string_view rest = line.substr(kFilePrefix.size());
      auto size_text = take_field(rest);
      auto size = size_text ? parse_size(*size_text) : std::nullopt;
      if (!size)
        return fail_at(line_number, util::format("el tamaño {} no es un número válido",
                                                 quoted(size_text.value_or(rest))));
      // A line that ends right after the hash has no space left to find, so it is reported as a
      // bad hash; with the space but no name it fails in name_problem instead.
      auto hash_text = take_field(rest);
      if (!hash_text || !util::from_hex(*hash_text, entry.hash))
        return fail_at(line_number,
                       util::format("el hash {} no son 64 cifras hexadecimales en minúscula",
                                    quoted(hash_text.value_or(rest))));
      // Subtracting avoids the wrap that `total + *size` could suffer. With total at UINT64_MAX
      // nothing is left, so a further size of 1 is refused and a size of 0 still fits.
      if (*size > UINT64_MAX - total)
        return fail_at(line_number, "los tamaños de los archivos suman más de lo que cabe");
      total += *size;
      entry.kind = EntryKind::File;
      entry.size = *size;
      name = rest;
    } else if (line.starts_with(kFolderPrefix)) {
      // Size and hash keep their zero defaults.
      entry.kind = EntryKind::Folder;
      name = line.substr(kFolderPrefix.size());
    } else {
      return fail_at(line_number, util::format("se esperaba \"file\" o \"folder\" y hay {}",
                                               quoted(line)));
    }
    if (auto problem = name_problem(name))
      return fail_at(line_number, util::format("{}: {}", *problem, quoted(name)));
    std::string key = windows_name_key(name);
    // Files and folders share this set, so "folder x" clashes with a file "X". The key is copied
    // in because file_keys may need it too.
    if (!keys.insert(key).second)
      return fail_at(line_number, util::format("{} ya está en la lista (Windows no distingue "
                                               "mayúsculas de minúsculas)", quoted(name)));
    if (entry.kind == EntryKind::File) file_keys.insert(key);
    entry.name = std::string(name);
    manifest.entries.push_back(std::move(entry));
  }
  if (line_number < 2) return fail("le faltan las líneas de cabecera");

  // A file cannot stand where another entry needs a folder ("a" as a file, and "a/b").
  for (const ManifestEntry& entry : manifest.entries) {
    const std::string& name = entry.name;
    // Tries each parent in turn: for "d/e/f" first "d", then "d/e".
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      if (file_keys.contains(windows_name_key(name.substr(0, slash))))
        return fail(util::format("{} está dentro de {}, que es un archivo", quoted(entry.name),
                                 quoted(entry.name.substr(0, slash))));
    }
  }
  return manifest;
}

// Names go out as they are, so they must already satisfy name_problem for parse_manifest to take
// the text back.
std::string write_manifest(const Manifest& manifest) {
  std::string text;
  text.append(kManifestHeader).append("\n");
  text.append(kPackagePrefix)
      .append(std::to_string(manifest.package_size))
      .append(" ")
      .append(util::to_hex(manifest.package_hash))
      .append("\n");
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.kind == EntryKind::Folder) {
      text.append(kFolderPrefix).append(entry.name).append("\n");
    } else {
      text.append(kFilePrefix)
          .append(std::to_string(entry.size))
          .append(" ")
          .append(util::to_hex(entry.hash))
          .append(" ")
          .append(entry.name)
          .append("\n");
    }
  }
  return text;
}

}  // namespace delta
