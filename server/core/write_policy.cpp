// What happens to a connection after the loop wrote its output, and which
// connection whose requests waited for output is served again next. The loop
// makes the socket calls and sets what it watches; the decisions and their
// counts are here, so the in-process tests and the fuzzers take the path the
// loop takes.
#include "core.h"

write_outcome core_after_write(client_slot& slot, long result, uint64_t now_ms, const net_link_info* link) {
    if (result < 0 && result != NET_WOULD_BLOCK) {
        core_transfer_failed(slot, result);
        return WRITE_DROPPED;
    }
    if (slot.tx_head == slot.tx_len) return WRITE_IDLE;
    drop_cause cause = judge_output(slot, now_ms, link);
    if (cause == DROP_CAUSE_NONE) return WRITE_WAITING;
    drop_client(slot, LEAVE_CONNECTION_LOST, cause);
    return WRITE_DROPPED;
}

// The server's own decision (counted and named) only when the peer's host
// stopped answering; a peer that closed or a socket that failed is not.
void core_transfer_failed(client_slot& slot, long result) {
    drop_client(slot, LEAVE_CONNECTION_LOST, result == NET_PEER_GONE ? DROP_DEAD_PEER : DROP_CAUSE_NONE);
}

resume_cursor core_resume_order() {
    if (S.paused_slots.none()) return resume_cursor{0, MAX_CLIENTS};
    S.resume_first = (S.resume_first + 1) % MAX_CLIENTS;
    return resume_cursor{S.resume_first, 0};
}

client_slot* core_next_to_resume(resume_cursor& cursor) {
    while (cursor.next < MAX_CLIENTS) {
        size_t i = (cursor.first + cursor.next++) % MAX_CLIENTS;
        if (!S.paused_slots[i]) continue;
        client_slot& slot = S.clients[i];
        if (!must_wait_for_output(slot)) resume_frames(slot);
        if (slot.in_use) return &slot;
    }
    return nullptr;
}
