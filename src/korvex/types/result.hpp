#pragma once

#include <expected>
#include <utility>

namespace korvex {

// Propagates the error of a fallible call in one line. The enclosing function's
// error type must be constructible from the callee's.
#define KORVEX_TRY(expr)                                                                    \
  do {                                                                                      \
    auto&& korvex_try_result_ = (expr);                                                     \
    if (!korvex_try_result_) return std::unexpected(std::move(korvex_try_result_).error()); \
  } while (0)

#define KORVEX_CONCAT_INNER_(a, b) a##b
#define KORVEX_CONCAT_(a, b) KORVEX_CONCAT_INNER_(a, b)
#define KORVEX_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)       \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// `KORVEX_ASSIGN_OR_RETURN(auto x, f());` binds the value or returns the error.
#define KORVEX_ASSIGN_OR_RETURN(lhs, expr) \
  KORVEX_ASSIGN_OR_RETURN_IMPL_(KORVEX_CONCAT_(korvex_assign_result_, __LINE__), lhs, expr)

}  // namespace korvex
