// The `console` of script environments: log, warn and error format their arguments the way
// Node.js util.format does and hand the line to the evaluation's Console.
#include <string>

#include "service/flow/script/env.h"
#include "service/flow/script/globals.h"
#include "service/flow/script/heap.h"

namespace ostrel::flow::script {

namespace {

// util.format of Node.js, in ES5 for Duktape. The placeholder loop follows Node's own (%s %d %i
// %f %j %o %O %c %%; a placeholder without an argument stays as written; the rest of the
// arguments follow, separated by blanks). inspect() is a single-line form of Node's: console
// output is one line per call.
constexpr const char kFormatter[] = R"JS(function (args) {
  'use strict';
  var builtins = ['Object', 'Array', 'Function', 'Error', 'EvalError', 'RangeError',
    'ReferenceError', 'SyntaxError', 'TypeError', 'URIError', 'Date', 'RegExp', 'Number',
    'String', 'Boolean', 'Symbol', 'Promise', 'Proxy', 'ArrayBuffer', 'DataView'];
  var identifier = /^[A-Za-z_$][A-Za-z0-9_$]*$/;
  var hasOwn = Object.prototype.hasOwnProperty;

  function formatNumber(n) { return n === 0 && 1 / n < 0 ? '-0' : String(n); }

  function quote(s) {
    var q = s.indexOf("'") < 0 || s.indexOf('"') >= 0 ? "'" : '"';
    var out = s.replace(/\\/g, '\\\\').replace(/\n/g, '\\n').replace(/\r/g, '\\r')
      .replace(/\t/g, '\\t');
    if (q === "'") out = out.replace(/'/g, "\\'");
    return q + out + q;
  }

  function hasBuiltInToString(v) {
    if (typeof v.toString !== 'function') return true;
    if (hasOwn.call(v, 'toString')) return false;
    var p = v;
    do { p = Object.getPrototypeOf(p); } while (p !== null && !hasOwn.call(p, 'toString'));
    if (p === null) return true;
    var d = Object.getOwnPropertyDescriptor(p, 'constructor');
    return d !== undefined && typeof d.value === 'function' && builtins.indexOf(d.value.name) >= 0;
  }

  function constructorName(v) {
    for (var p = Object.getPrototypeOf(v); p !== null; p = Object.getPrototypeOf(p)) {
      var d = Object.getOwnPropertyDescriptor(p, 'constructor');
      if (d !== undefined && typeof d.value === 'function' && d.value.name) return d.value.name;
    }
    return Object.getPrototypeOf(v) === null ? null : '';
  }

  function member(v, k, depth, maxDepth, seen) {
    var d = Object.getOwnPropertyDescriptor(v, k);
    var key = identifier.test(k) ? k : quote(k);
    if (d !== undefined && (d.get || d.set)) {
      return key + ': ' + (d.get && d.set ? '[Getter/Setter]' : d.get ? '[Getter]' : '[Setter]');
    }
    return key + ': ' + inspect(v[k], depth + 1, maxDepth, seen);
  }

  function inspect(v, depth, maxDepth, seen) {
    switch (typeof v) {
      case 'string': return quote(v);
      case 'number': return formatNumber(v);
      case 'function': return v.name ? '[Function: ' + v.name + ']' : '[Function (anonymous)]';
      case 'object': break;
      default: return String(v);
    }
    if (v === null) return 'null';
    if (seen.indexOf(v) >= 0) return '[Circular *1]';
    if (v instanceof Date) return isNaN(v.getTime()) ? 'Invalid Date' : v.toISOString();
    if (v instanceof RegExp) return String(v);
    if (v instanceof Error) return depth === 0 ? String(v) : '[' + String(v) + ']';
    var isArray = Array.isArray(v);
    if (depth > maxDepth) return isArray ? '[Array]' : '[Object]';
    seen.push(v);
    var parts = [], keys = Object.keys(v), i;
    if (isArray) {
      var shown = Math.min(v.length, 100), holes = 0;
      for (i = 0; i < shown; i++) {
        if (!(i in v)) { holes++; continue; }
        if (holes > 0) parts.push('<' + holes + ' empty item' + (holes > 1 ? 's' : '') + '>');
        holes = 0;
        parts.push(inspect(v[i], depth + 1, maxDepth, seen));
      }
      if (holes > 0) parts.push('<' + holes + ' empty item' + (holes > 1 ? 's' : '') + '>');
      if (v.length > shown) {
        parts.push('... ' + (v.length - shown) + ' more item' + (v.length - shown > 1 ? 's' : ''));
      }
      keys = keys.filter(function (k) { return !/^(0|[1-9][0-9]*)$/.test(k); });
    }
    for (i = 0; i < keys.length; i++) parts.push(member(v, keys[i], depth, maxDepth, seen));
    seen.pop();
    if (isArray) return parts.length ? '[ ' + parts.join(', ') + ' ]' : '[]';
    var body = parts.length ? '{ ' + parts.join(', ') + ' }' : '{}';
    var name = constructorName(v);
    if (name === null) return '[Object: null prototype] ' + body;
    return name === 'Object' || name === '' ? body : name + ' ' + body;
  }

  function stringify(v) {
    try {
      return JSON.stringify(v);
    } catch (e) {
      if (e instanceof TypeError && /cyclic|circular/i.test(String(e.message))) return '[Circular]';
      throw e;
    }
  }

  var first = args[0], a = 0, str = '', join = '';
  if (typeof first === 'string') {
    if (args.length === 1) return first;
    var tempStr, lastPos = 0, next, t;
    for (var i = 0; i < first.length - 1; i++) {
      if (first.charCodeAt(i) !== 37) continue;
      next = first.charCodeAt(++i);
      if (a + 1 !== args.length) {
        switch (next) {
          case 115:  // s
            t = args[++a];
            if (typeof t === 'number') tempStr = formatNumber(t);
            else if (typeof t !== 'object' || t === null || !hasBuiltInToString(t)) tempStr = String(t);
            else tempStr = inspect(t, 0, 0, []);
            break;
          case 106: tempStr = String(stringify(args[++a])); break;  // j
          case 100:  // d
            t = args[++a];
            tempStr = typeof t === 'symbol' ? 'NaN' : formatNumber(Number(t));
            break;
          case 79: tempStr = inspect(args[++a], 0, 2, []); break;  // O
          case 111: tempStr = inspect(args[++a], 0, 4, []); break;  // o
          case 105:  // i
            t = args[++a];
            tempStr = typeof t === 'symbol' ? 'NaN' : formatNumber(parseInt(t));
            break;
          case 102:  // f
            t = args[++a];
            tempStr = typeof t === 'symbol' ? 'NaN' : formatNumber(parseFloat(t));
            break;
          case 99: a++; tempStr = ''; break;  // c
          case 37: str += first.slice(lastPos, i); lastPos = i + 1; continue;  // %
          default: continue;
        }
        if (lastPos !== i - 1) str += first.slice(lastPos, i - 1);
        str += tempStr;
        lastPos = i + 1;
      } else if (next === 37) {
        str += first.slice(lastPos, i);
        lastPos = i + 1;
      }
    }
    if (lastPos !== 0) {
      a++;
      join = ' ';
      if (lastPos < first.length) str += first.slice(lastPos);
    }
  }
  while (a < args.length) {
    var value = args[a];
    str += join;
    str += typeof value !== 'string' ? inspect(value, 0, 2, []) : value;
    join = ' ';
    a++;
  }
  return str;
})JS";

// Shared body of console.log, warn and error. The arguments occupy stack slots 0 to n-1; above
// them it builds a method call to the formatter, and the string that comes back goes to the
// Console of the running evaluation. For console.log('%d of %s', 3, 'x', true) the formatter fills
// the two placeholders, appends the unused argument after a blank and returns "3 of x true".
duk_ret_t ConsoleWrite(duk_context* ctx) {
  // Read before anything is pushed, while the top still equals the number of arguments. With no
  // arguments the array stays empty, the formatter returns '' and an empty line is written.
  const duk_idx_t n = duk_get_top(ctx);
  // The function comes from the heap stash, or from bytecode on first use. Reset brings back the
  // stash as it was sealed, so a formatter first loaded during an evaluation is loaded anew in the
  // next one.
  PushConsoleFormatter(ctx);
  // The `this` slot that duk_call_method expects between the function and its argument; the
  // formatter never reads it.
  duk_push_undefined(ctx);
  // Passing the arguments as one array keeps the stack need above them to a few slots, however
  // many the script gave.
  duk_push_array(ctx);
  for (duk_idx_t i = 0; i < n; ++i) {
    // The absolute index i still reaches the argument below the formatter, `this` and the array.
    // The array then holds the same values, so objects are inspected as they are now and not as
    // copies.
    duk_dup(ctx, i);
    duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
  }
  // This can run script code, such as an argument's own toString or a getter, and counts toward
  // the evaluation's deadline. Whatever is thrown passes on to the caller of console.log, and no
  // line is written. No C++ object that needs a destructor is alive across the call.
  duk_call_method(ctx, 1);
  duk_size_t len = 0;
  const char* text = duk_to_lstring(ctx, -1, &len);
  // The text belongs to the string on the value stack, so it must be converted while that string
  // is still there. The Console is looked up at each call because Arm sets it for one evaluation
  // and Reset clears it.
  if (Console* console = StateOf(ctx).console) console->Line(ToUtf8(std::string_view(text, len)));
  // Zero tells Duktape there is no return value, so the script gets undefined; the slots used here
  // are dropped with the call's frame.
  return 0;
}

}  // namespace

// The view points into a static array and stays valid for the whole process. The text must remain
// a single function expression that takes one array and returns a string, since ConsoleWrite calls
// it that way.
std::string_view ConsoleFormatterSource() { return kFormatter; }

// Leaves the value stack as it found it. Create runs this before sealing the heap, so Reset undoes
// a script's changes to `console`, and before loading libraries, so their code already finds it.
void InstallConsole(duk_context* ctx) {
  duk_push_object(ctx);
  // The three names get the same function with nothing to tell them apart, so a Console receives
  // the line without its level.
  for (const char* name : {"log", "warn", "error"}) {
    // DUK_VARARGS keeps the real argument count. A fixed count would pad or cut the list: with
    // two, console.log('a') would print "a undefined".
    duk_push_c_function(ctx, ConsoleWrite, DUK_VARARGS);
    duk_put_prop_string(ctx, -2, name);
  }
  duk_put_global_string(ctx, "console");
}

}  // namespace ostrel::flow::script
