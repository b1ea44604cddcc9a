#pragma once

// The metrics of a process and their text exposition (Prometheus format 0.0.4).
//
// Families and their labelled children are made at set-up, so the hot path holds a pointer
// to its value and never looks a label up. Safe for concurrent use.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/metric.h"

namespace norvane::metrics {

enum class Type { kCounter, kGauge, kHistogram };

// A family's values by label values, in the order they were made.
template <typename T>
class Family {
 public:
  Family(std::vector<std::string> label_names, std::function<std::unique_ptr<T>()> make)
      : label_names_(std::move(label_names)), make_(std::move(make)) {}

  // The child for these label values (one per label name), made on first use. The
  // reference stays valid as long as the family, or until Remove drops the child.
  T& With(const std::vector<std::string>& label_values) {
    std::lock_guard lock(mutex_);
    for (Child& child : children_) {
      if (child.label_values == label_values) return *child.value;
    }
    children_.push_back({label_values, make_()});
    return *children_.back().value;
  }

  // Drops the child of these label values, if there is one: what it measured is gone (a
  // reference to it ends here).
  void Remove(const std::vector<std::string>& label_values) {
    std::lock_guard lock(mutex_);
    std::erase_if(children_,
                  [&](const Child& child) { return child.label_values == label_values; });
  }

  // Calls `visit(label_values, value)` for each child.
  template <typename F>
  void ForEach(F visit) const {
    std::lock_guard lock(mutex_);
    for (const Child& child : children_) visit(child.label_values, *child.value);
  }

  const std::vector<std::string>& LabelNames() const { return label_names_; }

 private:
  struct Child {
    std::vector<std::string> label_values;
    std::unique_ptr<T> value;
  };
  const std::vector<std::string> label_names_;
  const std::function<std::unique_ptr<T>()> make_;
  mutable std::mutex mutex_;
  std::deque<Child> children_;  // guarded by mutex_
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each name is registered once; names and label names are the caller's to get right.
  Family<Counter>& Counters(std::string name, std::string help,
                            std::vector<std::string> label_names);
  Family<Gauge>& Gauges(std::string name, std::string help, std::vector<std::string> label_names);
  Family<Histogram>& Histograms(std::string name, std::string help,
                                std::vector<std::string> label_names, std::vector<double> bounds);

  // Unlabelled shorthands.
  Counter& AddCounter(std::string name, std::string help) {
    return Counters(std::move(name), std::move(help), {}).With({});
  }
  Gauge& AddGauge(std::string name, std::string help) {
    return Gauges(std::move(name), std::move(help), {}).With({});
  }
  Histogram& AddHistogram(std::string name, std::string help, std::vector<double> bounds) {
    return Histograms(std::move(name), std::move(help), {}, std::move(bounds)).With({});
  }

  // An unlabelled value read by `read` at each scrape (a counter or a gauge).
  void AddCallback(std::string name, std::string help, Type type, std::function<double()> read);

  // Every family in registration order, in the text exposition format.
  std::string Render() const;

 private:
  struct Entry;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;  // guarded by mutex_
};

// The content type of Render's text.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace norvane::metrics
