// The reactive UI layer in one include: elements, signals, scopes and hooks, tasks, runtime.
// Thread rule: everything here is used on the UI thread (see each header).
//
// A component is a function of (scope, props) returning an Element:
//
//   struct CardProps {
//     Summary service;
//     bool operator==(const CardProps&) const = default;  // equal props: no re-render
//   };
//   ui::Element Card(ui::Scope& cx, const CardProps& props) {
//     auto open = cx.use_signal(false);                     // hooks: same order every render
//     cx.use_effect([open] { if (open.read()) { /* runs again when `open` changes */ } });
//     auto spawner = cx.spawner();
//     return ui::div({ui::style("padding: 8px;"),
//                     ui::on_click([open, spawner] {
//                       open.set(true);
//                       spawner.spawn([open]() -> boost::asio::awaitable<void> {
//                         co_await ui::sleep(std::chrono::seconds(2));
//                         open.set(false);                 // never runs once the card is gone
//                       });
//                     })},
//                    {ui::h3({}, {props.service.name}), open.read() ? ui::p({}, {"…"}) :
//                    ui::none()});
//   }
//   // In a parent, keyed: ui::component(Card, CardProps{s}).key(s.id)
#pragma once

#include "ui/bridge.h"
#include "ui/callback.h"
#include "ui/element.h"
#include "ui/runtime.h"
#include "ui/scope.h"
#include "ui/signal.h"
#include "ui/task.h"
