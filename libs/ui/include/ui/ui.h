// The reactive UI layer in one include: elements, signals, scopes and hooks, tasks, runtime.
// Thread rule: everything here is used on the UI thread (see each header).
#pragma once

#include "ui/bridge.h"
#include "ui/callback.h"
#include "ui/element.h"
#include "ui/runtime.h"
#include "ui/scope.h"
#include "ui/signal.h"
#include "ui/task.h"
