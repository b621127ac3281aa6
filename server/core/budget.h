// A token bucket: `burst` events at once, then `per_second` on average. The
// console budgets and the relay's registration budget are made of these.
#pragma once

#include <algorithm>
#include <cstdint>

struct rate_budget {
    uint32_t tokens;
    uint64_t refill_ms;  // the clock up to which tokens have been added
};

inline void budget_fill(rate_budget& b, uint32_t burst, uint64_t now_ms) {
    b.tokens = burst;
    b.refill_ms = now_ms;
}

// Adds what the time since the last refill earned, up to `burst`.
inline void budget_refill(rate_budget& b, uint32_t burst, uint32_t per_second, uint64_t now_ms) {
    if (now_ms < b.refill_ms) return;
    uint64_t add = (now_ms - b.refill_ms) * per_second / 1000;
    if (add == 0) return;
    bool was_full = b.tokens >= burst;
    b.tokens = static_cast<uint32_t>(std::min<uint64_t>(burst, b.tokens + add));
    // A full bucket earns nothing while it waits; a partial one keeps the
    // remainder of the last millisecond step.
    b.refill_ms = was_full ? now_ms : b.refill_ms + add * 1000 / per_second;
}

// True and one token less when one is left; false when the budget is spent.
inline bool budget_take(rate_budget& b, uint32_t burst, uint32_t per_second, uint64_t now_ms) {
    budget_refill(b, burst, per_second, now_ms);
    if (b.tokens == 0) return false;
    --b.tokens;
    return true;
}

// True when the bucket is full again, so its state can be forgotten.
inline bool budget_is_full(rate_budget& b, uint32_t burst, uint32_t per_second, uint64_t now_ms) {
    budget_refill(b, burst, per_second, now_ms);
    return b.tokens >= burst;
}
