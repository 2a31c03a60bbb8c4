// Values across the script boundary: dynamic values into JavaScript, script results back out.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "service/flow/script/env.h"
#include "service/util/text/utf8.h"

namespace ostrel::flow::script {

namespace {

// Objects and arrays made from a dynamic value carry a pointer to it under this hidden key (not
// reachable from scripts), so that exporting them gives back the members they were handed in
// with: a variable's 1000000 stays the double it was.
constexpr const char* kSource = DUK_HIDDEN_SYMBOL("source");
// Deeper values are refused both ways rather than risking the native stack.
constexpr int kMaxDepth = 512;

void PushValueAt(duk_context* ctx, const util::json::Value& v, int depth) {
  if (depth > kMaxDepth) {
    (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "value nested too deeply");
    return;
  }
  duk_require_stack(ctx, 4);
  switch (v.type()) {
    case util::json::Value::value_t::boolean:
      duk_push_boolean(ctx, v.get<bool>());
      return;
    case util::json::Value::value_t::number_integer:
      duk_push_number(ctx, static_cast<double>(v.get<int64_t>()));
      return;
    case util::json::Value::value_t::number_unsigned:
      duk_push_number(ctx, static_cast<double>(v.get<uint64_t>()));
      return;
    case util::json::Value::value_t::number_float:
      duk_push_number(ctx, v.get<double>());
      return;
    case util::json::Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      duk_push_lstring(ctx, s.data(), s.size());
      return;
    }
    case util::json::Value::value_t::array: {
      const duk_idx_t arr = duk_push_array(ctx);
      duk_uarridx_t i = 0;
      for (const util::json::Value& e : v) {
        PushValueAt(ctx, e, depth + 1);
        duk_put_prop_index(ctx, arr, i++);
      }
      duk_push_pointer(ctx, const_cast<util::json::Value*>(&v));
      duk_put_prop_string(ctx, arr, kSource);
      return;
    }
    case util::json::Value::value_t::object: {
      const duk_idx_t obj = duk_push_object(ctx);
      for (const auto& [key, e] : v.items()) {
        // Defined, not assigned: a member named "__proto__" is a member, not a prototype.
        duk_push_lstring(ctx, key.data(), key.size());
        PushValueAt(ctx, e, depth + 1);
        duk_def_prop(ctx, obj, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WEC);
      }
      duk_push_pointer(ctx, const_cast<util::json::Value*>(&v));
      duk_put_prop_string(ctx, obj, kSource);
      return;
    }
    default:
      duk_push_null(ctx);
      return;
  }
}

util::json::Value ExportNumber(double d) {
  // [-2^63, 2^63) holds exactly the doubles that convert to int64 without overflow.
  if (std::isfinite(d) && std::trunc(d) == d && !(d == 0 && std::signbit(d)) &&
      d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return util::json::Value(static_cast<int64_t>(d));
  }
  return util::json::Value(d);
}

bool SameNumber(const util::json::Value& original, double d) {
  if (original.is_number_integer()) return static_cast<double>(original.get<int64_t>()) == d;
  if (original.is_number_unsigned()) return static_cast<double>(original.get<uint64_t>()) == d;
  return original.is_number_float() && original.get<double>() == d;
}

class Exporter {
 public:
  Exporter(duk_context* ctx, size_t budget) : ctx_(ctx), budget_(budget) {}

  // original: the handed-in value this one was read from, when there is one.
  util::json::Value Export(duk_idx_t idx, const util::json::Value* original, int depth) {
    idx = duk_normalize_index(ctx_, idx);
    Charge(sizeof(util::json::Value));
    switch (duk_get_type(ctx_, idx)) {
      case DUK_TYPE_BOOLEAN:
        return util::json::Value(static_cast<bool>(duk_get_boolean(ctx_, idx)));
      case DUK_TYPE_NUMBER: {
        const double d = duk_get_number(ctx_, idx);
        if (original != nullptr && SameNumber(*original, d)) return *original;
        return ExportNumber(d);
      }
      case DUK_TYPE_STRING: {
        duk_size_t len = 0;
        const char* s = duk_get_lstring(ctx_, idx, &len);
        Charge(len);
        return util::json::Value(ToUtf8(std::string_view(s, len)));
      }
      case DUK_TYPE_OBJECT:
        return ExportObject(idx, depth);
      default:  // undefined, null, plain buffers, pointers, lightweight functions
        return util::json::Value();
    }
  }

 private:
  util::json::Value ExportObject(duk_idx_t idx, int depth) {
    if (duk_is_function(ctx_, idx)) return util::json::Value();
    if (depth > kMaxDepth) (void)duk_error(ctx_, DUK_ERR_RANGE_ERROR, "result nested too deeply");
    void* self = duk_get_heapptr(ctx_, idx);
    for (void* p : path_) {
      if (p == self) (void)duk_error(ctx_, DUK_ERR_TYPE_ERROR, "cyclic result cannot be used");
    }
    duk_require_stack(ctx_, 8);
    if (IsDate(idx)) return ExportDate(idx);

    const util::json::Value* source = nullptr;
    if (duk_get_prop_string(ctx_, idx, kSource)) {
      source = static_cast<const util::json::Value*>(duk_get_pointer(ctx_, -1));
    }
    duk_pop(ctx_);

    path_.push_back(self);
    util::json::Value out;
    if (duk_is_array(ctx_, idx)) {
      out = util::json::Value::array();
      const duk_size_t n = duk_get_length(ctx_, idx);
      Charge(n *
             sizeof(util::json::Value));  // before the walk: a sparse array may be huge and empty
      for (duk_size_t i = 0; i < n; ++i) {
        duk_get_prop_index(ctx_, idx, static_cast<duk_uarridx_t>(i));
        const util::json::Value* original =
            source != nullptr && source->is_array() && i < source->size() ? &(*source)[i] : nullptr;
        out.push_back(Export(-1, original, depth + 1));
        duk_pop(ctx_);
      }
    } else {
      out = util::json::Value::object();
      duk_enum(ctx_, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);
      while (duk_next(ctx_, -1, 1)) {
        duk_size_t len = 0;
        const char* k = duk_get_lstring(ctx_, -2, &len);
        std::string key = ToUtf8(std::string_view(k, len));
        Charge(key.size());
        const util::json::Value* original = nullptr;
        if (source != nullptr && source->is_object()) {
          if (auto it = source->find(key); it != source->end()) original = &*it;
        }
        out[key] = Export(-1, original, depth + 1);
        duk_pop_2(ctx_);
      }
      duk_pop(ctx_);
    }
    path_.pop_back();
    return out;
  }

  bool IsDate(duk_idx_t idx) {
    duk_get_global_string(ctx_, "Date");
    const bool date = duk_is_function(ctx_, -1) && duk_instanceof(ctx_, idx, -1);
    duk_pop(ctx_);
    return date;
  }

  // A date as its ISO text; an invalid date as null.
  util::json::Value ExportDate(duk_idx_t idx) {
    duk_dup(ctx_, idx);
    duk_push_string(ctx_, "toISOString");
    util::json::Value out;
    if (duk_pcall_prop(ctx_, -2, 0) == DUK_EXEC_SUCCESS && duk_is_string(ctx_, -1)) {
      duk_size_t len = 0;
      const char* s = duk_get_lstring(ctx_, -1, &len);
      out = ToUtf8(std::string_view(s, len));
    }
    duk_pop_2(ctx_);
    return out;
  }

  // Results are charged against the heap budget: a script must not get around the cap by
  // returning something that only grows once it is copied out (a huge sparse array, a value
  // shared many times over).
  void Charge(size_t bytes) {
    if (bytes > budget_) {
      (void)duk_error(ctx_, DUK_ERR_RANGE_ERROR, "result too large");
    }
    budget_ -= bytes;
  }

  duk_context* ctx_;
  size_t budget_;
  std::vector<void*> path_;
};

}  // namespace

void PushValue(duk_context* ctx, const util::json::Value& v) { PushValueAt(ctx, v, 0); }

util::json::Value Export(duk_context* ctx, duk_idx_t idx, size_t byteBudget) {
  Exporter exporter(ctx, byteBudget);
  return exporter.Export(idx, nullptr, 0);
}

std::string ToUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out.reserve(s.size());
  constexpr uint32_t kReplacement = 0xFFFD;
  while (i < s.size()) {
    const auto [cp, len] = util::text::DecodeRune(s, i, /*allowSurrogates=*/true);
    if (len == 0) {
      util::text::AppendUtf8(out, kReplacement);
      ++i;
      continue;
    }
    i += len;
    if (cp >= 0xD800 && cp <= 0xDBFF && i < s.size()) {
      const auto [low, lowLen] = util::text::DecodeRune(s, i, /*allowSurrogates=*/true);
      if (lowLen != 0 && low >= 0xDC00 && low <= 0xDFFF) {
        i += lowLen;
        util::text::AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    util::text::AppendUtf8(out, cp >= 0xD800 && cp <= 0xDFFF ? kReplacement : cp);
  }
  return out;
}

}  // namespace ostrel::flow::script
