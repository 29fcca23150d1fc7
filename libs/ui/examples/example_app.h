// The example app of the UI layer, for tests and for trying the layer (not a product feature):
// a counter, a controlled text field, a reorderable keyed list with a field in every row, a
// child that mounts and unmounts and owns a timer task, a context value, an effect, event
// bubbling, a disabled button, a text that looks like markup, a choice list and checkboxes.
// Thread rule: render on the runtime's UI thread (like every component).
//
// Selectors for tests (stable):
//   #counter-value     text "0", "1"…             #counter-inc  button "+1" (aria-label
//   "Increment") #counter-dec       button "-1"                 #counter-reset button "Reset",
//   disabled at 0 #name-input        input (placeholder "Your name"); Enter adds a row with the
//   trimmed name
//                      and clears the field
//   #name-echo         text "Hello, <name>!"       #name-length  text "<n> bytes"
//   #name-clear        button "Clear" (empties the field from the runtime side)
//   #list              ul; rows li.row[data-key=K] in order, each holding span.row-label (the
//                      row's label), input.row-input (aria-label "Note for K"; local state of
//                      the row component), button.row-up "↑" (aria-label "Move K up"),
//                      button.row-down "↓" (aria-label "Move K down")
//   #list-reverse      button "Reverse"            #list-rotate  button "Rotate" (first → last)
//   #timer-toggle      button "Show timer" / "Hide timer"
//   #timer-ticks       text "Ticks: N" (only while shown; the child ticks every 100 ms of
//                      clock time)                 #timer-total  text "Total ticks: N" (written
//                      by the child's task into the parent; stops when the child is hidden)
//   #context-value     text "Theme: ocean" (read through use_context in a child)
//   #effect-output     text "Effect saw N" (an effect mirrors the counter)
//   #effect-runs       text "Effect runs: N"
//   #injection         text `<img src=x onerror=alert(1)>`, shown literally
//   #bubble-outer      div counting clicks in #outer-clicks ("Outer clicks: N"); inside it
//                      #bubble-pass (click bubbles) and #bubble-stop (stop_propagation)
//   #hover-target      div; mouseenter counts in #hover-count ("Hovers: N")
//   #situation         select: "" "— Choisir —", "etudiant" Étudiant, "salarie" Salarié,
//                      "retraite" Retraité; the runtime starts at "salarie"
//   #situation-echo    text "Situation: <value>"
//   #agree             checkbox the runtime follows; #agree-echo "Agreed: yes" / "Agreed: no"
//   #locked            checkbox the runtime keeps unchecked (a click on it is undone)
#pragma once

#include <ui/element.h>

namespace examples {

// The root element of the example app: mount it with ui::make_runtime.
ui::Element example_app();

}  // namespace examples
