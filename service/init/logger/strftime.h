// StrftimePattern: a file-name pattern with strftime conversions, checked once when compiled.
//
// The conversions are A a B b C c D d e F H h I j k l M m n p R r S T t U u V v W w X x Y y Z z
// and %%; any other one (or a lone % at the end) makes the pattern invalid. Immutable once
// compiled, so safe to share between threads.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/result.h"

namespace ostrel::init::logger {

class StrftimePattern {
 public:
  // Fails with "invalid strftime pattern: <why>".
  static Result<StrftimePattern> Compile(std::string_view pattern);

  // The pattern applied to tm (the "C" locale's names; %z and %Z read tm_gmtoff and tm_zone).
  std::string Format(const std::tm& tm) const;

  // A glob(3) pattern matching every name Format can give: each conversion becomes "*" (runs
  // of them one "*"), and the literal text is escaped so that it only matches itself.
  std::string Glob() const;

 private:
  struct Segment {
    char conversion = 0;  // 0 for literal text
    std::string literal;
  };
  std::vector<Segment> segments_;
};

}  // namespace ostrel::init::logger
