// The reactive UI layer in one include: elements, signals, scopes and hooks, tasks, blocking
// work, runtime. Thread rule: everything here is used on the UI thread (see each header).
//
// A component is a function of (scope, props) returning an Element. Tasks are named coroutine
// functions taking their arguments by value, spawned as `spawn(fn, args...)`; a coroutine
// lambda with init-captures (`[u = x.peek()]() -> awaitable<void>`) can crash GCC 12.
//
//   struct CardProps {
//     Summary service;
//     bool operator==(const CardProps&) const = default;  // equal props: no re-render
//   };
//
//   boost::asio::awaitable<void> check_later(ui::Signal<bool> open, std::string id) {
//     auto check = [id] { return slow_check(id); };  // named: see ui/blocking.h for GCC 12
//     bool ok = co_await ui::blocking(std::move(check));  // off the UI thread
//     co_await ui::sleep(std::chrono::seconds(2));
//     open.set(ok);                        // never runs once the card is gone
//   }
//
//   ui::Element Card(ui::Scope& cx, const CardProps& props) {
//     auto open = cx.use_signal(false);                     // hooks: same order every render
//     cx.use_effect([open] { if (open.read()) { /* runs again when `open` changes */ } });
//     auto spawner = cx.spawner();
//     std::string id = props.service.id;
//     return ui::div({ui::style("padding: 8px;"),
//                     ui::on_click([open, spawner, id] {
//                       open.set(true);
//                       spawner.spawn(check_later, open, id);
//                     })},
//                    {ui::h3({}, {props.service.name}), open.read() ? ui::p({}, {"…"}) :
//                    ui::none()});
//   }
//   // In a parent, keyed: ui::component(Card, CardProps{s}).key(s.id)
#pragma once

#include "ui/blocking.h"
#include "ui/bridge.h"
#include "ui/callback.h"
#include "ui/element.h"
#include "ui/runtime.h"
#include "ui/scope.h"
#include "ui/signal.h"
#include "ui/task.h"
