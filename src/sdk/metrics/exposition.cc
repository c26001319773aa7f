/*
 * Builds metrics text by appending to one string, out_. A caller writes a family's header with
 * Family and then its samples, and nothing here checks that order or the names. Name writes the
 * part before the value for single samples and histogram buckets alike.
 */
#include "sdk/metrics/exposition.h"

#include <fmt/format.h>

#include <cmath>

namespace sdk::metrics {
namespace {

// Works in one pass, so the backslashes it adds are not escaped again. With quote set, a"b becomes
// a\"b; help texts keep the quote as it is.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

}  // namespace

// NaN and the infinities are handled first because fmt would spell them "nan" and "inf".
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

void Exposition::Family(std::string_view name, std::string_view help, std::string_view type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  AppendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

// Without labels and extra the braces are left out. The extra label comes last and lets Histogram
// add le without copying the labels for each bucket.
void Exposition::Name(std::string_view name, const Labels& labels,
                      const std::pair<std::string, std::string>* extra) {
  out_ += name;
  if (labels.empty() && extra == nullptr) return;
  out_ += '{';
  bool first = true;
  auto label = [&](const std::pair<std::string, std::string>& l) {
    if (!first) out_ += ',';
    first = false;
    out_ += l.first;
    out_ += "=\"";
    AppendEscaped(out_, l.second, true);
    out_ += '"';
  };
  for (const auto& l : labels) label(l);
  if (extra != nullptr) label(*extra);
  out_ += '}';
}

void Exposition::Sample(std::string_view name, const Labels& labels, std::uint64_t value) {
  Name(name, labels, nullptr);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void Exposition::Sample(std::string_view name, const Labels& labels, std::int64_t value) {
  Name(name, labels, nullptr);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void Exposition::Sample(std::string_view name, const Labels& labels, double value) {
  Name(name, labels, nullptr);
  out_ += ' ';
  out_ += FormatValue(value);
  out_ += '\n';
}

void Exposition::Histogram(std::string_view name, const Labels& labels,
                           const std::vector<double>& bounds, const Histogram::Reading& reading) {
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < reading.cumulative.size(); ++i) {
    // The entry past the last bound is the "+Inf" bucket. Bounds 0.5 and 2.5 with cumulative
    // counts 2, 3, 4 give le="0.5" 2, le="2.5" 3 and le="+Inf" 4.
    const std::pair<std::string, std::string> le{
        "le", i < bounds.size() ? FormatValue(bounds[i]) : "+Inf"};
    Name(bucket, labels, &le);
    fmt::format_to(std::back_inserter(out_), " {}\n", reading.cumulative[i]);
  }
  Sample(std::string(name) + "_sum", labels, reading.sum);
  Sample(std::string(name) + "_count", labels, reading.count);
}

}  // namespace sdk::metrics
