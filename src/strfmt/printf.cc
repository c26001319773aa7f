/*
 * Formats printf-style messages by translating them into fmt syntax and letting fmt print the
 * arguments. Translate emits doubled braces for literal ones and an indexed field for each verb;
 * VSprintf hands that string to fmt whole, while VSprintfCut walks it and prints the fields one at
 * a time to shorten each. When fmt throws because a spec does not suit its argument, both fall
 * back to a field without its spec. WrapVerbIndex scans the original format and must count verbs
 * the way Translate does.
 */
#include "strfmt/printf.h"

#include <cstring>

namespace strfmt {
namespace {

bool IsFlag(char c) {
  return c == '+' || c == '-' || c == ' ' || c == '0' || c == '#';
}

}  // namespace

// Works left to right, with next as the index of the argument the coming verb takes: "%5d|%s" with
// two arguments becomes "{0:>5}|{1}".
std::string Translate(std::string_view format, size_t args, bool* has_specs, bool plain) {
  std::string out;
  out.reserve(format.size() + 8);
  size_t next = 0;
  if (has_specs != nullptr) *has_specs = false;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '{' || c == '}') {
      // Doubling escapes the brace for fmt, which would otherwise take literal JSON in a message
      // for a field.
      out.push_back(c);
      out.push_back(c);
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t j = i + 1;
    std::string flags;
    while (j < format.size() && IsFlag(format[j])) flags.push_back(format[j++]);
    std::string width;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') width.push_back(format[j++]);
    std::string precision;
    bool has_precision = false;
    if (j < format.size() && format[j] == '.') {
      has_precision = true;
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        precision.push_back(format[j++]);
      }
      // A dot without digits means precision zero, so "%.f" prints no decimals.
      if (precision.empty()) precision.push_back('0');
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    // Moves to the verb, so the loop's own increment continues just after it.
    i = j;
    // Takes no argument, so next stays where it is.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    std::string spec;
    bool left = flags.find('-') != std::string::npos;
    // Left alignment overrides zero padding, as in printf.
    bool zero = flags.find('0') != std::string::npos && !left;
    bool plus = flags.find('+') != std::string::npos;
    // A sign flag only means something to numeric verbs.
    if (plus && std::string_view("dfFeEgG").find(verb) != std::string_view::npos) spec += '+';
    if (!width.empty()) {
      // Zero padding is written without an alignment: "%05d" gives "{0:05}". Otherwise the
      // alignment is spelled out, because fmt puts strings on the left by default where printf
      // puts them on the right.
      if (zero && verb != 's' && verb != 'v' && verb != 'q') {
        spec += '0';
      } else {
        spec += left ? '<' : '>';
      }
      spec += width;
    }
    switch (verb) {
      case 'f':
      case 'F':
        spec += '.';
        spec += has_precision ? precision : "6";
        spec += 'f';
        break;
      case 'e':
      case 'E':
        spec += '.';
        spec += has_precision ? precision : "6";
        spec += verb;
        break;
      case 'g':
      case 'G':
        if (has_precision) spec += "." + precision;
        spec += verb == 'g' ? 'g' : 'G';
        break;
      case 'x':
      case 'X':
      case 'o':
      case 'b':
        if (flags.find('#') != std::string::npos) spec.insert(0, 1, '#');
        spec += verb;
        break;
      case 'q':
        // The debug form in fmt, which quotes and escapes text.
        spec += '?';
        break;
      case 'c':
        spec += 'c';
        break;
      case 's':
      case 'v':
        // On a string the precision is a maximum length: "%.3s" prints "abc" for "abcdef".
        if (has_precision && verb == 's') spec += "." + precision;
        break;
      default:  // d, t, w, T and anything else print the default form
        break;
    }
    out += '{';
    out += std::to_string(next);
    if (!spec.empty() && !plain) {
      out += ':';
      out += spec;
      // Tells the caller that a retry with plain set would produce a different string.
      if (has_specs != nullptr) *has_specs = true;
    }
    out += '}';
    ++next;
  }
  if (next < args) {
    // The surplus is printed through ordinary fields: "%s" with two arguments becomes "{0}%!(EXTRA
    // {1})".
    out += "%!(EXTRA ";
    for (size_t k = next; k < args; ++k) {
      if (k > next) out += ", ";
      out += '{' + std::to_string(k) + '}';
    }
    out += ')';
  }
  return out;
}

std::string VSprintf(std::string_view format, fmt::format_args args, size_t count) {
  // Fast path: no verbs and no braces means the format is the message.
  if (count == 0 && format.find_first_of("%{}") == std::string_view::npos) {
    return std::string(format);
  }
  bool has_specs = false;
  std::string translated = Translate(format, count, &has_specs);
  try {
    return fmt::vformat(translated, args);
  } catch (const std::exception&) {
  }
  // Without specs the plain translation would be identical and fail again, so the retry is
  // skipped.
  if (has_specs) {
    // A verb that does not suit its argument's type: print every argument plainly.
    try {
      return fmt::vformat(Translate(format, count, nullptr, /*plain=*/true), args);
    } catch (const std::exception&) {
    }
  }
  return std::string(format) + "%!(BADFORMAT)";
}

std::string Cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte to be dropped; while it is a continuation byte, the cut moves
  // back. With limit 4, "abc" and a three-byte character are cut at 3, giving "abc…(6 bytes)". The
  // suffix comes on top of the limit.
  size_t end = limit;
  // Not inside a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += "…(";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

std::string VSprintfCut(std::string_view format, fmt::format_args args, size_t count,
                        size_t limit) {
  std::string whole = VSprintf(format, args, count);
  // No value can be longer than the whole line.
  if (whole.size() <= limit || count == 0) return whole;
  bool has_specs = false;
  const std::string translated = Translate(format, count, &has_specs);
  std::string out;
  for (size_t i = 0; i < translated.size(); ++i) {
    const char c = translated[i];
    // A doubled brace is an escaped literal and yields one brace. This has to come before the
    // field test, or "{{" would be read as a field.
    if ((c == '{' || c == '}') && i + 1 < translated.size() && translated[i + 1] == c) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '{') {
      out.push_back(c);
      continue;
    }
    // The specs Translate builds hold no closing brace, so the first one found ends the field.
    const size_t close = translated.find('}', i);
    if (close == std::string::npos) return whole;
    const std::string field = translated.substr(i, close - i + 1);
    std::string value;
    try {
      // The full argument list is passed each time, since the field carries its own index: "{2:x}"
      // picks the third.
      value = fmt::vformat(field, args);
    } catch (const std::exception&) {
      // A spec that does not suit its argument: the plain form, as VSprintf prints it.
      const size_t colon = field.find(':');
      // Only this argument loses its spec, "{1:x}" turning into "{1}", while the others keep
      // theirs.
      try {
        value =
            fmt::vformat(colon == std::string::npos ? field : field.substr(0, colon) + "}", args);
      } catch (const std::exception&) {
        return Cut(whole, limit);
      }
    }
    out += Cut(value, limit);
    i = close;
  }
  return out;
}

// Counts the verbs that take an argument, skipping "%%": "%d%% of %s: %w" gives 2.
int WrapVerbIndex(std::string_view format) {
  int index = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    while (j < format.size() &&
           (IsFlag(format[j]) || format[j] == '.' || (format[j] >= '0' && format[j] <= '9'))) {
      ++j;
    }
    if (j >= format.size()) break;
    i = j;
    if (format[j] == '%') continue;
    if (format[j] == 'w') return index;
    ++index;
  }
  return -1;
}

}  // namespace strfmt
