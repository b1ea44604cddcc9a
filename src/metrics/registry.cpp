/*
 * Keeps metric families in registration order and writes them out as exposition text. Each
 * registration builds an Entry outside the lock and appends it under mutex_. Render walks the
 * entries under that same mutex, writing the header lines and then samples from whichever source
 * the entry holds. Children are visited under their family's own mutex, so Render takes the
 * registry lock first and the family lock second. The Append helpers add to one string passed down
 * by reference, from a whole histogram to a sample line to its labels and number.
 */
#include "metrics/registry.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>
#include <utility>

namespace norvane::metrics {

// Render picks its branch by which source is set, not by `type`, which only chooses the word on
// the TYPE line. A new kind of source needs a field here and a branch there.
struct Registry::Entry {
  Entry(std::string name, std::string help, Type type)
      : name(std::move(name)), help(std::move(help)), type(type) {}
  std::string name;
  std::string help;
  Type type;
  // One of these is set.
  std::unique_ptr<Family<Counter>> counters;
  std::unique_ptr<Family<Gauge>> gauges;
  std::unique_ptr<Family<Histogram>> histograms;
  std::function<double()> read;
};

namespace {

constexpr std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new enumerator is left out of the switch.
  return "untyped";
}

// HELP text escapes backslash and line feed; label values also the double quote.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void AppendNumber(std::string& out, double value) {
  // fmt spells these values "nan" and "inf", so they are written by hand in the exposition
  // format's spelling.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // "{}" gives the shortest decimal that reads back as the same double: 0.1 gives "0.1", 3.0
    // gives "3" and 1.5e20 gives "1.5e+20".
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

// "{a="x",b="y"}" with an optional last pair; nothing when there are no labels at all.
void AppendLabels(std::string& out, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, std::string_view extra_name = {},
                  std::string_view extra_value = {}) {
  if (names.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  auto pair = [&](std::string_view name, std::string_view value) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    AppendEscaped(out, value, true);
    out += '"';
  };
  // Stops at the shorter list, so a name without a value, or a value without a name, is left out
  // instead of being read past the end.
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) pair(names[i], values[i]);
  if (!extra_name.empty()) pair(extra_name, extra_value);
  out += '}';
}

void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<std::string>& label_names,
                  const std::vector<std::string>& label_values, double value,
                  std::string_view extra_name = {}, std::string_view extra_value = {}) {
  out += name;
  out += suffix;
  AppendLabels(out, label_names, label_values, extra_name, extra_value);
  out += ' ';
  AppendNumber(out, value);
  out += '\n';
}

void AppendHistogram(std::string& out, std::string_view name, const std::vector<std::string>& names,
                     const std::vector<std::string>& values, const Histogram& histogram) {
  // One snapshot serves every line below, so the +Inf bucket and _count always agree.
  const Histogram::Snapshot snapshot = histogram.Read();
  const std::vector<double>& bounds = histogram.Bounds();
  std::string le;
  // Runs one step past the last bound for the +Inf bucket, so `cumulative` must hold one more
  // element than `bounds`. Bounds {0.1, 1} give three lines, with le "0.1", "1" and "+Inf".
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    le.clear();
    if (i < bounds.size()) {
      AppendNumber(le, bounds[i]);
    } else {
      le = "+Inf";
    }
    AppendSample(out, name, "_bucket", names, values, static_cast<double>(snapshot.cumulative[i]),
                 "le", le);
  }
  AppendSample(out, name, "_sum", names, values, snapshot.sum);
  // The last cumulative bucket takes in every observation, so it serves as the count.
  AppendSample(out, name, "_count", names, values, static_cast<double>(snapshot.cumulative.back()));
}

}  // namespace

Registry::Registry() = default;
// Defined here because Entry is only declared in the header, and unique_ptr needs the complete
// type to destroy it.
Registry::~Registry() = default;

// The returned reference outlives later registrations: the family has its own heap allocation, so
// growth of `entries_` moves pointers and not the family. Names are not looked up first, so each
// call appends another entry.
Family<Counter>& Registry::Counters(std::string name, std::string help,
                                    std::vector<std::string> label_names) {
  auto entry = std::make_unique<Entry>(std::move(name), std::move(help), Type::kCounter);
  entry->counters = std::make_unique<Family<Counter>>(std::move(label_names),
                                                      [] { return std::make_unique<Counter>(); });
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  // Read while the lock is still held; otherwise another thread's entry could be the last one by
  // now.
  return *entries_.back()->counters;
}

Family<Gauge>& Registry::Gauges(std::string name, std::string help,
                                std::vector<std::string> label_names) {
  auto entry = std::make_unique<Entry>(std::move(name), std::move(help), Type::kGauge);
  entry->gauges = std::make_unique<Family<Gauge>>(std::move(label_names),
                                                  [] { return std::make_unique<Gauge>(); });
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  return *entries_.back()->gauges;
}

Family<Histogram>& Registry::Histograms(std::string name, std::string help,
                                        std::vector<std::string> label_names,
                                        std::vector<double> bounds) {
  auto entry = std::make_unique<Entry>(std::move(name), std::move(help), Type::kHistogram);
  // The factory keeps the bounds and passes them to each histogram it makes, so all children of
  // the family share the same buckets.
  entry->histograms = std::make_unique<Family<Histogram>>(
      std::move(label_names),
      [bounds = std::move(bounds)] { return std::make_unique<Histogram>(bounds); });
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  return *entries_.back()->histograms;
}

void Registry::AddCallback(std::string name, std::string help, Type type,
                           std::function<double()> read) {
  auto entry = std::make_unique<Entry>(std::move(name), std::move(help), type);
  // An empty function would leave every source unset, and Render would then write only the HELP
  // and TYPE lines.
  entry->read = std::move(read);
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

// The lock is held throughout, so registrations wait for a render to finish. A `read` callback
// runs under it too and must not call back into this registry, as the mutex is not recursive.
std::string Registry::Render() const {
  std::string out;
  std::lock_guard lock(mutex_);
  for (const std::unique_ptr<Entry>& entry : entries_) {
    const std::string& name = entry->name;
    out += "# HELP ";
    out += name;
    out += ' ';
    AppendEscaped(out, entry->help, false);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += TypeName(entry->type);
    out += '\n';
    if (entry->read) {
      AppendSample(out, name, "", {}, {}, entry->read());
    } else if (entry->counters) {
      // ForEach holds the family's mutex during the visit, so Remove cannot drop the child being
      // printed. LabelNames takes no lock and can be called from inside the visit; With or Remove
      // on the same family would deadlock.
      entry->counters->ForEach([&](const auto& values, const Counter& counter) {
        AppendSample(out, name, "", entry->counters->LabelNames(), values,
                     static_cast<double>(counter.Value()));
      });
    } else if (entry->gauges) {
      entry->gauges->ForEach([&](const auto& values, const Gauge& gauge) {
        AppendSample(out, name, "", entry->gauges->LabelNames(), values, gauge.Value());
      });
    } else if (entry->histograms) {
      entry->histograms->ForEach([&](const auto& values, const Histogram& histogram) {
        AppendHistogram(out, name, entry->histograms->LabelNames(), values, histogram);
      });
    }
  }
  return out;
}

}  // namespace norvane::metrics
