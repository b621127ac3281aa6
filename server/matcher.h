// The room search's matcher: whether one room answers one query (see
// room_search in wire/wire.h for the query's fields).
#pragma once

#include "wire/wire.h"

// 1 when the room passes every condition of the query, 0 otherwise. On the
// search path for every room in use: it allocates nothing and stops at the
// first condition that fails. Filter counts above LIST_MAX_ENTRIES count as
// that many, and operators outside 1 to 6 hold for every value.
int room_matches(const room_info& room, const room_search& query);
