// Field lists: each configuration record names its members once, in order, for the JSON engine
// and the configuration loader. OSTREL_FIELDS(a, b) declares
//   template <class Self, class V> static void Fields(Self& self, V&& v) { v("a", self.a); ... }
#pragma once

#define OSTREL_FIELD(name) v(#name, self.name);
#define OSTREL_FIELDS(...)                     \
  template <class Self, class V>               \
  static void Fields(Self& self, V&& v) {      \
    OSTREL_FOR_EACH(OSTREL_FIELD, __VA_ARGS__) \
  }

// OSTREL_FOR_EACH(m, a, b, c) is m(a) m(b) m(c), for up to 256 arguments.
#define OSTREL_PARENS ()
#define OSTREL_EXPAND(...) \
  OSTREL_EXPAND4(OSTREL_EXPAND4(OSTREL_EXPAND4(OSTREL_EXPAND4(__VA_ARGS__))))
#define OSTREL_EXPAND4(...) \
  OSTREL_EXPAND3(OSTREL_EXPAND3(OSTREL_EXPAND3(OSTREL_EXPAND3(__VA_ARGS__))))
#define OSTREL_EXPAND3(...) \
  OSTREL_EXPAND2(OSTREL_EXPAND2(OSTREL_EXPAND2(OSTREL_EXPAND2(__VA_ARGS__))))
#define OSTREL_EXPAND2(...) \
  OSTREL_EXPAND1(OSTREL_EXPAND1(OSTREL_EXPAND1(OSTREL_EXPAND1(__VA_ARGS__))))
#define OSTREL_EXPAND1(...) __VA_ARGS__
#define OSTREL_FOR_EACH(m, ...) __VA_OPT__(OSTREL_EXPAND(OSTREL_FOR_EACH_STEP(m, __VA_ARGS__)))
#define OSTREL_FOR_EACH_STEP(m, first, ...) \
  m(first) __VA_OPT__(OSTREL_FOR_EACH_AGAIN OSTREL_PARENS(m, __VA_ARGS__))
#define OSTREL_FOR_EACH_AGAIN() OSTREL_FOR_EACH_STEP
