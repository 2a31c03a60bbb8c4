// The fourteen kinds of platform record and the common forms each one offers. One table drives
// both the declarations of the record operations in client.h and their definitions in
// client.cc; the members that deviate from the common forms are written out by hand.
#pragma once

// X(Name, service, collection path, Query, ById, Save, Del, Update, Replace): Name is the kind's
// part of the operation names; each form flag is YES when the kind has that form in its common
// shape (path = collection path, or collection path "/" id) and NO when it has no such member or
// a deviating one.
#define OSTREL_API_RECORD_KINDS(X)                                              \
  X(Event, kEvent, "event/event", YES, YES, YES, YES, YES, YES)                 \
  X(Handler, kEvent, "event/eventHandler", YES, YES, YES, YES, YES, YES)        \
  X(Model, kCore, "core/model", YES, YES, YES, YES, YES, YES)                   \
  X(Node, kCore, "core/node", YES, NO, YES, YES, YES, YES)                      \
  X(Setting, kCore, "core/setting", YES, YES, YES, YES, NO, NO)                 \
  X(Table, kExt, "ext/table", YES, YES, YES, YES, YES, YES)                     \
  X(User, kCore, "core/user", YES, YES, YES, YES, YES, YES)                     \
  X(Warn, kWarning, "warning/warning", NO, NO, NO, NO, NO, NO)                  \
  X(Gateway, kGateway, "gateway/gateway", YES, YES, YES, YES, YES, YES)         \
  X(Log, kCore, "core/log", YES, YES, YES, YES, YES, YES)                       \
  X(Flow, kFlow, "flow/flow", YES, YES, YES, YES, YES, YES)                     \
  X(SystemVariable, kCore, "core/systemVariable", YES, YES, YES, YES, YES, YES) \
  X(Department, kCore, "core/department", NO, YES, NO, NO, NO, NO)              \
  X(FlowTask, kFlow, "flow/flowTask", YES, NO, YES, YES, YES, YES)

#define OSTREL_API_IF_YES(...) __VA_ARGS__
#define OSTREL_API_IF_NO(...)
#define OSTREL_API_IF(flag, ...) OSTREL_API_IF_##flag(__VA_ARGS__)
