// Render + keyed diff of a 5,000-node tree (1,000 rows of li > span+text, span+text) after one
// row's text changed, measured from the signal write to the patch batch handed to the host.
// Three shapes of the same page: one component rendering every row (the worst case), rows as
// components with equal props skipped, and a row that changes through its own signal.
// Prints the median and 90th percentile of N runs and the patch size in bytes.
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <ui/runtime.h>
#include <ui/scope.h>

namespace {

constexpr int kRows = 1000;  // 5 nodes per row
constexpr int kRuns = 301;
constexpr int kChanged = 500;

using Labels = std::vector<std::string>;

struct FlatProps {
  ui::Signal<Labels> labels;
  bool operator==(const FlatProps&) const = default;
};

ui::Element row_element(const std::string& label, int i) {
  return ui::li({ui::class_name("row")}, {ui::span({ui::class_name("label")}, {label}),
                                          ui::span({ui::class_name("value")}, {std::to_string(i)})})
      .key(i);
}

// Every row rendered by one component.
ui::Element Flat(ui::Scope&, const FlatProps& p) {
  const Labels& labels = p.labels.read();
  std::vector<ui::Element> rows;
  rows.reserve(labels.size());
  for (int i = 0; i < static_cast<int>(labels.size()); ++i)
    rows.push_back(row_element(labels[i], i));
  return ui::ul({}, std::move(rows));
}

// Rows as components: equal props skip the render.
struct RowProps {
  std::string label;
  int index;
  bool operator==(const RowProps&) const = default;
};
ui::Element Row(ui::Scope&, const RowProps& p) {
  return ui::li({ui::class_name("row")},
                {ui::span({ui::class_name("label")}, {p.label}),
                 ui::span({ui::class_name("value")}, {std::to_string(p.index)})});
}
ui::Element Memo(ui::Scope&, const FlatProps& p) {
  const Labels& labels = p.labels.read();
  std::vector<ui::Element> rows;
  rows.reserve(labels.size());
  for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
    rows.push_back(ui::component(Row, RowProps{labels[i], i}).key(i));
  }
  return ui::ul({}, std::move(rows));
}

// Each row reads its own signal; the list never renders again.
struct LocalRowProps {
  ui::Signal<std::string> label;
  int index;
  bool operator==(const LocalRowProps&) const = default;
};
ui::Element LocalRow(ui::Scope&, const LocalRowProps& p) {
  return ui::li({ui::class_name("row")},
                {ui::span({ui::class_name("label")}, {p.label.read()}),
                 ui::span({ui::class_name("value")}, {std::to_string(p.index)})});
}
struct LocalProps {
  std::shared_ptr<std::vector<ui::Signal<std::string>>> labels;
  bool operator==(const LocalProps&) const = default;
};
ui::Element Local(ui::Scope&, const LocalProps& p) {
  std::vector<ui::Element> rows;
  for (int i = 0; i < static_cast<int>(p.labels->size()); ++i) {
    rows.push_back(ui::component(LocalRow, LocalRowProps{(*p.labels)[i], i}).key(i));
  }
  return ui::ul({}, std::move(rows));
}

struct Result {
  double median_us;
  double p90_us;
  std::size_t first_batch_bytes;
  std::size_t change_batch_bytes;
};

template <typename Change>
Result measure(ui::Element root, Change change) {
  boost::asio::io_context io;
  std::size_t last_bytes = 0;
  std::size_t batches = 0;
  std::size_t first_bytes = 0;
  auto runtime = ui::make_runtime(io, std::move(root));
  runtime->attach([&](std::string batch) {
    if (batches++ == 0) first_bytes = batch.size();
    last_bytes = batch.size();
  });
  std::vector<double> times;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    change(run);
    io.restart();
    io.poll();
    auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[times.size() * 9 / 10], first_bytes, last_bytes};
}

void print(const char* name, const Result& r) {
  std::printf("%-44s median %8.1f us   p90 %8.1f us   patch %4zu bytes   (full tree %zu bytes)\n",
              name, r.median_us, r.p90_us, r.change_batch_bytes, r.first_batch_bytes);
}

}  // namespace

int main() {
  Labels labels;
  for (int i = 0; i < kRows; ++i) labels.push_back("row " + std::to_string(i));
  std::printf("tree: %d rows x 5 nodes = %d nodes; %d runs each\n", kRows, kRows * 5, kRuns);

  {
    ui::Signal<Labels> signal(labels);
    print("one component renders all rows",
          measure(ui::component(Flat, FlatProps{signal}), [&](int run) {
            signal.update([&](Labels& l) { l[kChanged] = "changed " + std::to_string(run); });
          }));
  }
  {
    ui::Signal<Labels> signal(labels);
    print("rows as components, equal props skipped",
          measure(ui::component(Memo, FlatProps{signal}), [&](int run) {
            signal.update([&](Labels& l) { l[kChanged] = "changed " + std::to_string(run); });
          }));
  }
  {
    auto signals = std::make_shared<std::vector<ui::Signal<std::string>>>();
    for (const auto& l : labels) signals->emplace_back(l);
    print("one row's own signal", measure(ui::component(Local, LocalProps{signals}), [&](int run) {
            (*signals)[kChanged].set("changed " + std::to_string(run));
          }));
  }
  return 0;
}
