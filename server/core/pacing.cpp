// Who waits for whose output, and who is too slow to keep. A connection that
// is behind (more than TX_PAUSE_BYTES waiting) holds back its own requests,
// and for a bounded time those of its room-mates, so that a burst a reader
// can take reaches it whole. Past that budget it is lagging: the room goes on
// without it and its state events merge (connection.cpp's queue). It is
// dropped only when it cannot keep up at all. Everything here runs on the
// loop's clock and the link figures the loop reads; nothing does I/O.
#include <algorithm>

#include "core.h"

namespace {

constexpr uint64_t RATE_WINDOW_MS = 1000;

bool is_behind(const client_slot& slot) {
    return queued_output(slot) > TX_PAUSE_BYTES;
}

// A behind member that still holds its room spends its budget in real time;
// once it is spent the member lags and holds nobody back any more.
void charge_room_hold(client_slot& slot, uint64_t now) {
    output_pace& p = slot.pace;
    if (p.lagging || !is_behind(slot)) {
        p.hold_checked_ms = 0;
        return;
    }
    budget_refill(p.hold, ROOM_HOLD_BURST_MS, ROOM_HOLD_MS_PER_SECOND, now);
    if (p.hold_checked_ms != 0 && now > p.hold_checked_ms) {
        uint64_t spent = std::min<uint64_t>(p.hold.tokens, now - p.hold_checked_ms);
        p.hold.tokens -= static_cast<uint32_t>(spent);
    }
    p.hold_checked_ms = now;
    if (p.hold.tokens == 0) p.lagging = true;
}

// The delivery rate over windows in which output waited the whole time, so
// an idle moment is never taken for a slow link. A window in which nothing
// moved is left out: that is a stall (TCP backing off under loss, say),
// which the stall limit judges, not a slow reader.
void measure_rate(output_pace& p, uint64_t now) {
    if (p.window_ms == 0) {
        p.window_ms = now;
        p.window_written = p.written;
        return;
    }
    if (now < p.window_ms + RATE_WINDOW_MS) return;
    uint64_t sample = (p.written - p.window_written) * 1000 / (now - p.window_ms);
    if (sample > 0) p.rate = p.rate == 0 ? sample : (p.rate + sample) / 2;
    p.window_ms = now;
    p.window_written = p.written;
}

void note_link(output_pace& p, const net_link_info* link, uint64_t now) {
    if (!link || !link->known) return;
    p.rto_ms = link->rto_ms;
    if (link->bytes_acked != p.acked) {
        p.acked = link->bytes_acked;
        p.progress_ms = now;
    }
}

uint64_t stall_limit_ms(const output_pace& p) {
    return std::max<uint64_t>(TX_STALL_MS, 3ull * p.rto_ms);
}

}  // namespace

// The credit earned since it was last looked at, up to the burst.
void earn_event_credit(output_pace& p, uint64_t now) {
    if (now <= p.event_credit_ms) return;
    int64_t earned = static_cast<int64_t>(now - p.event_credit_ms) * EVENT_BYTES_PER_SECOND / 1000;
    if (earned == 0) return;
    p.event_credit = std::min(EVENT_BURST_BYTES, p.event_credit + earned);
    p.event_credit_ms = now;
}

void charge_events(client_slot& sender, size_t n) {
    sender.pace.event_credit -= static_cast<int64_t>(n);
}

void grant_event_credit(client_slot& slot, uint64_t now) {
    slot.pace.event_credit = EVENT_BURST_BYTES;
    slot.pace.event_credit_ms = now;
}

bool must_wait_for_output(client_slot& slot) {
    earn_event_credit(slot.pace, core_now_ms());
    if (slot.pace.event_credit <= 0) return true;
    if (S.tx_pending.none()) return false;
    if (is_behind(slot)) return true;
    if (slot.room_id == 0) return false;
    for (size_t i = 0; i < MAX_CLIENTS; ++i) {
        if (!S.tx_pending[i]) continue;
        const client_slot& c = S.clients[i];
        if (c.room_id == slot.room_id && !c.pace.lagging && is_behind(c)) return true;
    }
    return false;
}

void note_output_written(client_slot& slot, size_t n, uint64_t now) {
    output_pace& p = slot.pace;
    p.written += n;
    p.progress_ms = now;
    if (slot.tx_head < slot.tx_len) return;
    // Everything went out: the member has caught up, and the next window
    // and stall clock start when output waits again.
    p.lagging = false;
    p.window_ms = 0;
    p.hold_checked_ms = 0;
    p.progress_ms = 0;
}

bool judge_output(client_slot& slot, uint64_t now, const net_link_info* link) {
    output_pace& p = slot.pace;
    if (queued_output(slot) == 0) return false;
    if (p.progress_ms == 0) p.progress_ms = now;
    note_link(p, link, now);
    // A write within this turn may have noted progress after `now`.
    if (now > p.progress_ms && now - p.progress_ms > stall_limit_ms(p)) return true;
    measure_rate(p, now);
    charge_room_hold(slot, now);
    if (!p.lagging || p.rate == 0) return false;
    return queued_output(slot) * 1000 / p.rate > TX_DRAIN_LIMIT_MS;
}
