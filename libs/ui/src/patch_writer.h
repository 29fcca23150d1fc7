// Encodes patch operations (bridge.h) into one JSON batch. Writes nothing while disabled (no
// page attached), so that a detached runtime does no encoding work.
// Thread rule: UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/element.h"

namespace ui::detail {

using NodeId = std::uint64_t;

class PatchWriter {
 public:
  bool enabled() const { return enabled_; }
  void set_enabled(bool on) {
    enabled_ = on;
    out_.clear();
    count_ = 0;
  }

  void reset();
  void element(NodeId id, std::string_view tag);
  void text(NodeId id, std::string_view content);
  void attr(NodeId id, std::string_view name, std::string_view value);
  void rmattr(NodeId id, std::string_view name);
  // `seen`: the number of the last page event the runtime had received when it chose the value.
  void prop_value(NodeId id, std::string_view value, std::uint64_t seen);
  void prop_checked(NodeId id, bool on, std::uint64_t seen);
  void settext(NodeId id, std::string_view content);
  void insert(NodeId parent, NodeId id, NodeId before);
  void remove(NodeId id);
  void listen(NodeId id, EventType type);
  void unlisten(NodeId id, EventType type);
  void focus(NodeId id);

  bool empty() const { return count_ == 0; }
  std::size_t count() const { return count_; }
  // The batch "[op,op,…]"; the writer starts a new one.
  std::string take();

 private:
  void begin(std::string_view op);
  void number(NodeId n);
  void string(std::string_view s);
  void end() { out_ += ']'; }

  bool enabled_ = false;
  std::string out_;  // operations so far, without the outer brackets
  std::size_t count_ = 0;
};

}  // namespace ui::detail
