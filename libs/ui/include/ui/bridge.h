// The bridge between the UI runtime and a host (desktop window, browser tab, in-process test DOM).
// The runtime speaks patch batches to the page and takes event messages from it; a host only
// carries texts. All Runtime calls happen on the UI thread (the thread running the runtime's
// io_context); a host on another thread posts to it.
//
// Patch batch (runtime → page): a JSON array of operations, applied in order. Node ids are
// positive integers chosen by the runtime; id 0 is the page's mount point.
//   ["reset"]                          drop every node below the mount point (first op of a
//                                      full-tree batch, sent on attach and on reload)
//   ["element", id, tag]               create an element (not yet inserted)
//   ["text", id, content]              create a text node (content set through textContent)
//   ["attr", id, name, value]          set an attribute (names come from an allow-list)
//   ["rmattr", id, name]               remove an attribute
//   ["prop", id, name, value, seen]    set a DOM property (value, checked) only when it differs
//                                      from the live value; `seen` is the `seq` of the last
//                                      event the runtime had received when it chose the value
//                                      (0: none). When the node reported a later event (its own
//                                      seq > seen) the value was decided before the person's
//                                      latest input: if that input only appended to the text
//                                      the runtime knew at `seen`, the page puts the value
//                                      beneath the appended keys and reports the result as an
//                                      input event; otherwise it skips the operation, and the
//                                      runtime answers that input anyway. Sent after the
//                                      element's children (a select needs its options first).
//   ["settext", id, content]           replace a text node's content
//   ["insert", parent, id, before]     insert (or move) id under parent before sibling `before`
//                                      (0: append)
//   ["remove", id]                     remove a node and forget it and its descendants
//   ["listen", id, type]               forward `type` events of the node (click, input, keydown,
//   ["unlisten", id, type]             mouseenter)
//   ["focus", id]                      move the keyboard focus to the node (sent once for an
//                                      element created with ui::autofocus, after its insert on
//                                      the first page that shows it)
//
// Event message (page → runtime): {"node": id, "type": "click"|"input"|"keydown"|"mouseenter",
// "value": text (input: the field's value), "key": text (keydown: KeyboardEvent.key),
// "checked": bool (the state of a checkbox the event came from), "seq": n (on every message
// that reports a field's state, i.e. carries `value` of an input or `checked`: 1, 2, 3… in the
// order the page sent them since it loaded; the page keeps the last one per field)}.
// `node` is the nearest node, from the event's target upwards, that listens to `type` (for
// mouseenter only the target itself); the runtime bubbles on from there through its own
// handlers, so the page sends one message per DOM event. Other members are ignored.
// Malformed messages, unknown or stale node ids and types the node has no handler for are
// dropped without effect.
// The runtime takes an input event's value as the field's live value: a render that keeps that
// text sends no "prop", so typed-ahead text is never reverted by an echo. After the handlers
// ran, a field whose runtime value differs from what the event reported gets a "prop" back.
// A field with a runtime `value`/`checked` always listens to input.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ui {

// What a host gives the runtime: where to send patch batches. Called on the UI thread.
using PatchSink = std::function<void(std::string batch_json)>;

// Implemented by the runtime; driven by a host, UI thread only.
class Bridge {
 public:
  virtual ~Bridge() = default;
  // A page is (re)connected: the runtime sends the full tree as one batch starting with "reset",
  // then every later change through `sink`. Replaces any previous sink.
  virtual void attach(PatchSink sink) = 0;
  // The page went away; patches are no longer sent (state is kept for the next attach).
  virtual void detach() = 0;
  // One event message from the page (see above). Never throws; bad input is dropped.
  virtual void deliver(std::string_view event_json) = 0;
};

}  // namespace ui
