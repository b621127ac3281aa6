// Who waits for whose output, and who is too slow to keep. A connection that
// is behind (more than TX_PAUSE_BYTES waiting ahead of its replies) holds back
// its own requests, and for a bounded time, the room's budget, those of its
// room-mates, so that a burst a reader can take reaches it whole. Past that
// budget the members that are behind lag: the room goes on without them and
// their state events merge (connection.cpp's queue). What one member's
// requests send to others is charged to it. A connection is dropped only
// when it cannot keep up at all, or its peer has been silent for longer than
// a live player's outage. Everything here runs on the loop's clock and the
// link figures the loop reads; nothing does I/O.
#include <algorithm>

#include "core.h"

namespace {

constexpr uint64_t RATE_WINDOW_MS = 1000;
// Judgements come at least every turn while output waits; a longer gap
// between two charges of a room means nobody held it in between.
constexpr uint64_t ROOM_HOLD_GAP_MS = 500;

// Behind as its room-mates see it: all that waits counts.
bool is_behind(const client_slot& slot) {
    return queued_output(slot) > TX_PAUSE_BYTES;
}

room_slot* room_of(const client_slot& slot) {
    return slot.room_id == 0 ? nullptr : find_room(slot.room_id);
}

bool room_hold_spent(const room_slot& room) {
    return room.hold.tokens == 0;
}

// The room's budget is spent in real time while any of its members holds
// it, once for all of them; spent, every member that is behind lags.
void charge_room_hold(client_slot& slot, uint64_t now) {
    output_pace& p = slot.pace;
    if (is_behind(slot)) p.behind_ms = now;
    room_slot* room = room_of(slot);
    if (!room || p.lagging || !is_behind(slot)) return;
    budget_refill(room->hold, ROOM_HOLD_BURST_MS, ROOM_HOLD_MS_PER_SECOND, now);
    uint64_t since = room->hold_checked_ms;
    if (since != 0 && now > since && now - since <= ROOM_HOLD_GAP_MS) {
        uint64_t spent = std::min<uint64_t>(room->hold.tokens, now - since);
        room->hold.tokens -= static_cast<uint32_t>(spent);
    }
    if (now >= since) room->hold_checked_ms = now;
    if (room_hold_spent(*room)) p.lagging = true;
}

// The delivery rate over windows in which output waited the whole time, so
// an idle moment is never taken for a slow link. The first window of each
// spell of waiting is left out: it holds what the kernel's buffers took at
// once. A window in which nothing moved is left out too: that is a stall
// (TCP backing off under loss, say), which the stall limit judges.
void measure_rate(output_pace& p, uint64_t now) {
    if (p.window_ms == 0) {
        p.window_ms = now;
        p.window_written = p.written;
        return;
    }
    if (now < p.window_ms + RATE_WINDOW_MS) return;
    uint64_t sample = (p.written - p.window_written) * 1000 / (now - p.window_ms);
    if (p.windows < UINT8_MAX) ++p.windows;
    if (sample > 0 && p.windows > 1) p.rate = p.rate == 0 ? sample : (p.rate + sample) / 2;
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

// Nothing acknowledged for a while, not even a window probe: the link is
// down (or the host gone), which is not the reader's doing.
bool peer_is_quiet(const output_pace& p, const net_link_info* link) {
    if (!link || !link->known || !link->ack_age_known) return false;
    return link->since_ack_ms >= std::max<uint64_t>(TX_PEER_QUIET_MS, 2ull * p.rto_ms);
}

// Too slow only when the estimate has said so for TX_SLOW_CONFIRM_MS on
// end: a pause, a burst or one poor window is not a slow link.
bool is_too_slow(client_slot& slot, uint64_t now) {
    output_pace& p = slot.pace;
    bool slow = p.lagging && p.rate != 0 && queued_output(slot) * 1000 / p.rate > TX_DRAIN_LIMIT_MS;
    if (!slow) {
        p.slow_since_ms = 0;
        return false;
    }
    if (p.slow_since_ms == 0) p.slow_since_ms = now;
    return now - p.slow_since_ms >= TX_SLOW_CONFIRM_MS;
}

void earn(event_budget& b, int64_t burst, int64_t per_second, uint64_t now) {
    if (now <= b.earned_ms) return;
    int64_t earned = static_cast<int64_t>(now - b.earned_ms) * per_second / 1000;
    if (earned == 0) return;
    b.credit = std::min(burst, b.credit + earned);
    b.earned_ms = now;
}

void earn_event_credit(output_pace& p, uint64_t now) {
    earn(p.events, EVENT_BURST_BYTES, EVENT_BYTES_PER_SECOND, now);
    earn(p.state_events, STATE_EVENT_BURST_BYTES, STATE_EVENT_BYTES_PER_SECOND, now);
}

}  // namespace

void charge_events(client_slot& sender, size_t n, bool whole_state) {
    event_budget& b = whole_state ? sender.pace.state_events : sender.pace.events;
    b.credit -= static_cast<int64_t>(n);
}

void grant_event_credit(client_slot& slot, uint64_t now) {
    slot.pace.events = event_budget{EVENT_BURST_BYTES, now};
    slot.pace.state_events = event_budget{STATE_EVENT_BURST_BYTES, now};
}

bool must_wait_for_output(client_slot& slot) {
    earn_event_credit(slot.pace, core_now_ms());
    if (slot.pace.events.credit <= 0 || slot.pace.state_events.credit <= 0) return true;
    if (S.tx_pending.none()) return false;
    if (output_ahead_of_replies(slot) > TX_PAUSE_BYTES) return true;
    room_slot* room = room_of(slot);
    if (!room || room_hold_spent(*room)) return false;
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
    // Everything went out: the next window and stall clock start when output
    // waits again, and the member has caught up unless it was behind lately.
    if (p.behind_ms == 0 || now - p.behind_ms >= TX_CATCH_UP_MS) p.lagging = false;
    p.window_ms = 0;
    p.windows = 0;
    p.slow_since_ms = 0;
    p.progress_ms = 0;
}

bool rooms_wait_for_members(uint64_t now) {
    for (size_t i = 0; i < MAX_CLIENTS; ++i) {
        if (!S.paused_slots[i]) continue;
        const room_slot* room = room_of(S.clients[i]);
        if (!room || room_hold_spent(*room) || room->hold_checked_ms == 0) continue;
        if (now >= room->hold_checked_ms && now - room->hold_checked_ms <= ROOM_HOLD_GAP_MS) return true;
    }
    return false;
}

bool keeps_little_unsent(const client_slot& slot) {
    return slot.pace.lagging;
}

bool peer_is_gone(const net_link_info& link) {
    return link.known && link.ack_age_known && link.since_ack_ms >= TX_PEER_SILENT_LIMIT_MS;
}

drop_cause judge_output(client_slot& slot, uint64_t now, const net_link_info* link) {
    output_pace& p = slot.pace;
    if (queued_output(slot) == 0) return DROP_CAUSE_NONE;
    if (p.progress_ms == 0) p.progress_ms = now;
    note_link(p, link, now);
    if (peer_is_quiet(p, link)) {
        if (peer_is_gone(*link)) return DROP_DEAD_PEER;
        // An outage: the stall clock starts again once the peer answers.
        p.progress_ms = now;
    }
    // A write within this turn may have noted progress after `now`.
    if (now > p.progress_ms && now - p.progress_ms > stall_limit_ms(p)) return DROP_NO_PROGRESS;
    measure_rate(p, now);
    charge_room_hold(slot, now);
    return is_too_slow(slot, now) ? DROP_TOO_SLOW : DROP_CAUSE_NONE;
}
