// Sums and products of sizes and offsets that may come from a damaged or
// forged source: checked ones say when the true value does not fit, and
// saturating ones stop at the largest value instead of wrapping round.
#pragma once

#include <cstdint>
#include <optional>

namespace sovanta {

// out = a + b, or false when that does not fit (out is then undefined).
inline bool checkedAdd(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
inline bool checkedMul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

inline std::optional<uint64_t> checkedAdd(uint64_t a, uint64_t b) {
    uint64_t out;
    if (!checkedAdd(a, b, out)) return std::nullopt;
    return out;
}

inline std::optional<uint64_t> checkedMultiply(uint64_t a, uint64_t b) {
    uint64_t out;
    if (!checkedMul(a, b, out)) return std::nullopt;
    return out;
}

inline uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    uint64_t out;
    return checkedAdd(a, b, out) ? out : UINT64_MAX;
}

inline uint64_t saturatingMultiply(uint64_t a, uint64_t b) {
    uint64_t out;
    return checkedMul(a, b, out) ? out : UINT64_MAX;
}

}  // namespace sovanta
