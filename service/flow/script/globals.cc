// Lazy library globals and require (see globals.h).
#include "service/flow/script/globals.h"

#include <cstring>

#include "service/flow/script/bytecode.h"
#include "service/flow/script/env.h"
#include "service/flow/script/heap.h"

namespace ostrel::flow::script {

namespace {

// ---- Heap stash keys --------------------------------------------------------------------------

constexpr const char* kStashModule[kLibraryCount] = {"module.moment", "module.lodash"};
constexpr const char* kStashGetter[kLibraryCount] = {"getter.moment", "getter.lodash"};
constexpr const char* kStashFormatter = "console.format";

// ---- Lazy library globals ---------------------------------------------------------------------

duk_ret_t LazyGet(duk_context* ctx) {
  PushLibrary(ctx, duk_get_current_magic(ctx));
  return 1;
}

// An assignment before the first read replaces the lazy global, as it would replace a loaded one.
duk_ret_t LazySet(duk_context* ctx) {
  const Library& lib = kLibraries[duk_get_current_magic(ctx)];
  duk_push_global_object(ctx);
  duk_push_string(ctx, lib.global);
  duk_dup(ctx, 0);
  duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WEC | DUK_DEFPROP_FORCE);
  return 0;
}

}  // namespace

void InstallLazyLibraries(duk_context* ctx) {
  duk_push_global_object(ctx);
  duk_push_heap_stash(ctx);
  for (int i = 0; i < kLibraryCount; ++i) {
    duk_push_string(ctx, kLibraries[i].global);
    duk_push_c_function(ctx, LazyGet, 0);
    duk_set_magic(ctx, -1, i);
    duk_dup(ctx, -1);
    duk_put_prop_string(ctx, -4, kStashGetter[i]);
    duk_push_c_function(ctx, LazySet, 1);
    duk_set_magic(ctx, -1, i);
    duk_def_prop(ctx, -5,
                 DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | DUK_DEFPROP_SET_ENUMERABLE |
                     DUK_DEFPROP_SET_CONFIGURABLE);
  }
  duk_pop_2(ctx);
}

// Defines key of obj from the property descriptor at desc (as Object.getOwnPropertyDescriptor
namespace {

// gives it), or deletes the property when desc is undefined.
void RestoreProperty(duk_context* ctx, duk_idx_t obj, const char* key, duk_idx_t desc) {
  obj = duk_normalize_index(ctx, obj);
  desc = duk_normalize_index(ctx, desc);
  if (!duk_is_object(ctx, desc)) {
    duk_del_prop_string(ctx, obj, key);
    return;
  }
  duk_uint_t flags =
      DUK_DEFPROP_FORCE | DUK_DEFPROP_HAVE_ENUMERABLE | DUK_DEFPROP_HAVE_CONFIGURABLE;
  if (duk_get_prop_string(ctx, desc, "enumerable") && duk_to_boolean(ctx, -1)) {
    flags |= DUK_DEFPROP_ENUMERABLE;
  }
  duk_pop(ctx);
  if (duk_get_prop_string(ctx, desc, "configurable") && duk_to_boolean(ctx, -1)) {
    flags |= DUK_DEFPROP_CONFIGURABLE;
  }
  duk_pop(ctx);
  duk_push_string(ctx, key);
  if (duk_has_prop_string(ctx, desc, "get") || duk_has_prop_string(ctx, desc, "set")) {
    flags |= DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER;
    duk_get_prop_string(ctx, desc, "get");
    duk_get_prop_string(ctx, desc, "set");
  } else {
    flags |= DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_HAVE_WRITABLE;
    if (duk_get_prop_string(ctx, desc, "writable") && duk_to_boolean(ctx, -1)) {
      flags |= DUK_DEFPROP_WRITABLE;
    }
    duk_pop(ctx);
    duk_get_prop_string(ctx, desc, "value");
  }
  duk_def_prop(ctx, obj, flags);
}

// ---- require ----------------------------------------------------------------------------------

// Only the two bundled libraries can be required; nothing is ever read from disk.
duk_ret_t Require(duk_context* ctx) {
  const char* name = duk_to_string(ctx, 0);
  for (int i = 0; i < kLibraryCount; ++i) {
    if (std::strcmp(name, kLibraries[i].module) == 0) {
      PushLibrary(ctx, i);
      return 1;
    }
  }
  return duk_error(ctx, DUK_ERR_ERROR,
                   "Cannot find module '%s': scripts can require only 'moment' and 'lodash'", name);
}

}  // namespace

void InstallRequire(duk_context* ctx) {
  duk_push_c_function(ctx, Require, 1);
  duk_put_global_string(ctx, "require");
}

void PushLibrary(duk_context* ctx, int library) {
  const Library& lib = kLibraries[library];
  duk_push_heap_stash(ctx);
  const duk_idx_t stash = duk_get_top_index(ctx);
  if (duk_has_prop_string(ctx, stash, kStashModule[library])) {
    duk_get_prop_string(ctx, stash, kStashModule[library]);
    duk_remove(ctx, stash);
    return;
  }
  duk_push_global_object(ctx);
  const duk_idx_t global = duk_get_top_index(ctx);
  // Was the global still the lazy accessor, or did the script replace or delete it?
  duk_push_string(ctx, lib.global);
  duk_get_prop_desc(ctx, global, 0);
  const duk_idx_t desc = duk_get_top_index(ctx);
  bool untouched = false;
  if (duk_is_object(ctx, desc)) {
    duk_get_prop_string(ctx, desc, "get");
    duk_get_prop_string(ctx, stash, kStashGetter[library]);
    untouched = duk_strict_equals(ctx, -1, -2);
    duk_pop_2(ctx);
  }
  // The library assigns its global itself; give it a plain property to assign to, so that it sees
  // the global undefined while it loads, as it would in a fresh heap.
  duk_push_string(ctx, lib.global);
  duk_push_undefined(ctx);
  duk_def_prop(ctx, global, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WEC | DUK_DEFPROP_FORCE);

  PushBytecode(ctx, StateOf(ctx).code->library[library]);
  duk_dup(ctx, global);
  duk_call_method(ctx, 0);
  duk_pop(ctx);

  duk_get_prop_string(ctx, global, lib.global);
  duk_dup_top(ctx);
  duk_put_prop_string(ctx, stash, kStashModule[library]);
  if (!untouched) RestoreProperty(ctx, global, lib.global, desc);
  // [stash global desc module] -> [module]
  duk_replace(ctx, stash);
  duk_pop_2(ctx);
}

void PushConsoleFormatter(duk_context* ctx) {
  duk_push_heap_stash(ctx);
  if (!duk_get_prop_string(ctx, -1, kStashFormatter)) {
    duk_pop(ctx);
    PushBytecode(ctx, StateOf(ctx).code->formatter);
    duk_dup_top(ctx);
    duk_put_prop_string(ctx, -3, kStashFormatter);
  }
  duk_remove(ctx, -2);
}

}  // namespace ostrel::flow::script
