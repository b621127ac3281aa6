-- Wireshark dissector for matchserver traffic: the TCP lobby frames (12-byte
-- header, little-endian payloads, reassembled across segments) and the UDP
-- relay datagrams (16-byte relay header). Both run on one port, 7788 unless
-- changed in the preferences (Edit > Preferences > Protocols > MATCHSERVER).
--
-- Load it with:  wireshark -X lua_script:matchserver.lua
--           or:  copy it into the personal Lua plugins folder.
-- The byte layouts are those of docs/protocol.md.

local DEFAULT_PORT = 7788
local HEADER_SIZE = 12
local MAX_PAYLOAD = 0x40000
local ATTR_VALUE_MAX = 1024     -- byte-string values in lists and search filters
local ROOM_DATA_MAX = 8192      -- the data of send_room_data
local GET_ROOMS_MAX_IDS = 16    -- ids of get_rooms that the server looks at

-- Requests whose handler reads a missing field as 0 instead of refusing the
-- request: a short payload of these is shown as such, not as malformed.
local READS_MISSING_AS_ZERO = {
    [5] = true, [10] = true, [13] = true, [14] = true, [15] = true,
    [20] = true, [21] = true, [23] = true, [25] = true, [28] = true,
}

local ms = Proto("matchserver", "matchserver lobby protocol")
local relay = Proto("msrelay", "matchserver UDP relay")

-- ------------------------------------------------------------ names

local msg_names = {
    [1] = "hello", [2] = "hello_reply", [3] = "ok", [4] = "error",
    [5] = "world_summary_request", [6] = "world_summary",
    [7] = "create_room", [8] = "join_room", [9] = "room_reply",
    [10] = "leave_room", [11] = "search_rooms", [12] = "room_list",
    [13] = "get_rooms", [14] = "get_room", [15] = "get_member",
    [16] = "member_reply", [17] = "update_room", [18] = "update_room_search",
    [19] = "update_member", [20] = "set_room_params", [21] = "kick_member",
    [22] = "send_room_data", [23] = "latency_update", [24] = "latency_reply",
    [25] = "set_player_attributes", [28] = "set_game_port",
    [256] = "member_joined", [257] = "member_left", [258] = "removed_from_room",
    [259] = "room_destroyed", [260] = "owner_changed", [261] = "room_updated",
    [262] = "member_updated", [263] = "room_data", [264] = "signaling",
}

local error_names = {
    [0x80550C03] = "bad or unexpected request",
    [0x80550D01] = "in use",
    [0x80550D08] = "room full or closed",
    [0x80550D09] = "wrong password",
    [0x80550D0B] = "not in that room",
    [0x80550D0C] = "no such room",
    [0x80550D0E] = "already in a room",
    [0x80550D11] = "no such member",
    [0x80550D14] = "not the owner",
}

local leave_reasons = {
    [1] = "requested", [2] = "kicked", [4] = "server stop", [5] = "connection lost",
}

local send_modes = {
    [1] = "every other member", [2] = "listed members", [3] = "listed members", [4] = "one team",
}

local search_int_ops = { [1] = "=", [2] = "!=", [3] = "<", [4] = "<=", [5] = ">", [6] = ">=" }

local relay_kinds = { [0] = "data", [1] = "register" }

-- ------------------------------------------------------------ fields

-- Registered in this order, which `tshark -G fields` shows.
local F = {}
local field_order = {}
local labels = {}
local function field(key, ctor, label, ...)
    F[key] = ctor("matchserver." .. key, label, ...)
    field_order[#field_order + 1] = F[key]
    labels[F[key]] = label
end

field("length", ProtoField.uint32, "Payload length")
field("type", ProtoField.uint16, "Message type", base.DEC, msg_names)
field("reserved", ProtoField.uint16, "Reserved", base.HEX)
field("request_id", ProtoField.uint32, "Request id")

field("protocol_version", ProtoField.uint32, "Protocol version")
field("player_key", ProtoField.uint64, "Player key", base.HEX)
field("player_kind", ProtoField.uint32, "Player kind")
field("requested_address", ProtoField.uint16, "Requested address", base.HEX)
field("game_port", ProtoField.uint16, "Game port")
field("virtual_address", ProtoField.uint16, "Virtual address", base.HEX)
field("relay_token", ProtoField.uint64, "Relay token", base.DEC)
field("server_port", ProtoField.uint16, "Server port")
field("fixed16", ProtoField.uint16, "Fixed value")
field("fixed32", ProtoField.uint32, "Fixed value")
field("server_name", ProtoField.string, "Server name")
field("name", ProtoField.string, "Name")

field("error_code", ProtoField.uint32, "Error code", base.HEX, error_names)
field("error_text", ProtoField.string, "Error text")

field("world", ProtoField.uint32, "World")
field("world_rooms", ProtoField.uint32, "Rooms")
field("world_members", ProtoField.uint32, "Members")
field("count", ProtoField.uint32, "Count")
field("latency", ProtoField.uint32, "Latency")
field("ignored64", ProtoField.uint64, "Ignored", base.HEX)

field("room_id", ProtoField.uint64, "Room id")
field("room_marker", ProtoField.uint16, "Room marker")
field("owner_id", ProtoField.uint16, "Owner id")
field("self_id", ProtoField.uint16, "Self id")
field("slots", ProtoField.uint32, "Slots")
field("flags", ProtoField.uint32, "Room flags", base.HEX)
field("flag_handover", ProtoField.bool, "Hand-over", 32, nil, 0x80000000)
field("flag_closed", ProtoField.bool, "Closed", 32, nil, 0x40000000)
field("flag_full", ProtoField.bool, "Full", 32, nil, 0x20000000)
field("creator_value", ProtoField.uint64, "Creator value", base.HEX)
field("room_value", ProtoField.uint64, "Room value", base.HEX)
field("member_mask", ProtoField.uint64, "Member mask", base.HEX)
field("password", ProtoField.uint64, "Password", base.HEX)
field("has_password", ProtoField.uint8, "Has password")
field("password_given", ProtoField.uint8, "Password given")
field("param1", ProtoField.uint8, "Param 1")
field("param2", ProtoField.uint8, "Param 2")
field("param3", ProtoField.uint16, "Param 3")
field("member_count", ProtoField.uint16, "Member count")
field("previous_flags", ProtoField.uint32, "Flags before the update", base.HEX)

field("member_id", ProtoField.uint16, "Member id")
field("team", ProtoField.uint8, "Team")
field("member_marker", ProtoField.uint8, "Member marker")
field("member_flags", ProtoField.uint32, "Member flags", base.HEX)
field("member_owner", ProtoField.bool, "Owner", 32, nil, 0x80000000)
field("join_time", ProtoField.uint64, "Join time (us since 0001-01-01)")

field("list_count", ProtoField.uint16, "Entries")
field("attr_key", ProtoField.uint16, "Key")
field("attr_len", ProtoField.uint32, "Value length")
field("attr_bytes", ProtoField.bytes, "Value")
field("attr_int", ProtoField.uint32, "Value")

field("start", ProtoField.uint32, "Start")
field("total", ProtoField.uint32, "Total")
field("max_results", ProtoField.uint32, "Max results")
field("flags_mask", ProtoField.uint32, "Flags mask", base.HEX)
field("flags_value", ProtoField.uint32, "Flags value", base.HEX)
field("filter_op", ProtoField.uint8, "Operator")

field("reason", ProtoField.uint8, "Leave reason", base.DEC, leave_reasons)
field("value", ProtoField.uint8, "Value")
field("blob_len", ProtoField.uint32, "Blob length")
field("data", ProtoField.bytes, "Data")
field("previous_owner", ProtoField.uint16, "Previous owner")
field("new_owner", ProtoField.uint16, "New owner")
field("flag_mask", ProtoField.uint32, "Flag mask", base.HEX)
field("flag_values", ProtoField.uint32, "Flag values", base.HEX)
field("value_present", ProtoField.uint8, "Value present")
field("mode", ProtoField.uint8, "Mode", base.DEC, send_modes)
field("tag", ProtoField.uint8, "Tag")
field("target", ProtoField.uint16, "Target")
field("from_member_id", ProtoField.uint16, "From member id")
field("combined_latency", ProtoField.uint32, "Combined latency")
field("trailing", ProtoField.bytes, "Trailing bytes")

ms.fields = field_order

local R = {
    magic = ProtoField.uint16("msrelay.magic", "Magic", base.HEX),
    src = ProtoField.uint16("msrelay.src_address", "Source address", base.HEX),
    dst = ProtoField.uint16("msrelay.dst_address", "Destination address", base.HEX),
    aux1 = ProtoField.uint16("msrelay.aux1", "Aux 1", base.HEX),
    aux2 = ProtoField.uint32("msrelay.aux2", "Aux 2", base.HEX),
    aux3 = ProtoField.uint16("msrelay.aux3", "Aux 3", base.HEX),
    kind = ProtoField.uint8("msrelay.kind", "Kind", base.DEC, relay_kinds),
    version = ProtoField.uint8("msrelay.version", "Version"),
    token = ProtoField.uint64("msrelay.relay_token", "Relay token", base.DEC),
    game_port = ProtoField.uint16("msrelay.game_port", "Game port"),
    latency = ProtoField.uint32("msrelay.latency", "Latency"),
    payload = ProtoField.bytes("msrelay.payload", "Payload"),
}
relay.fields = { R.magic, R.src, R.dst, R.aux1, R.aux2, R.aux3, R.kind, R.version,
                 R.token, R.game_port, R.latency, R.payload }

local ef_truncated = ProtoExpert.new("matchserver.truncated", "Payload ends before its layout does",
                                     expert.group.MALFORMED, expert.severity.ERROR)
local ef_missing = ProtoExpert.new("matchserver.missing", "Field missing: the server reads it as 0",
                                   expert.group.PROTOCOL, expert.severity.NOTE)
local ef_too_long = ProtoExpert.new("matchserver.value_too_long", "Value too long: the server refuses the request",
                                    expert.group.PROTOCOL, expert.severity.WARN)
local ef_oversized = ProtoExpert.new("matchserver.oversized", "Payload length above 262,144: the server drops the connection",
                                     expert.group.MALFORMED, expert.severity.ERROR)
local ef_bad_count = ProtoExpert.new("matchserver.bad_count", "Count above its limit",
                                     expert.group.MALFORMED, expert.severity.ERROR)
local ef_bad_magic = ProtoExpert.new("msrelay.bad_header", "Wrong magic or version: the server drops this datagram",
                                     expert.group.MALFORMED, expert.severity.WARN)
ms.experts = { ef_truncated, ef_missing, ef_too_long, ef_oversized, ef_bad_count }
relay.experts = { ef_bad_magic }

ms.prefs.port = Pref.uint("Port", DEFAULT_PORT, "TCP and UDP port of matchserver")

-- ------------------------------------------------------------ payload reader

-- A cursor over one payload. Running past the end raises a Lua error carrying
-- the sentinel, which dissect_payload turns into an expert note; except in a
-- lenient reader (a request the server reads missing fields of as 0), where
-- the field and every one after it, like the server's sticky reader, is shown
-- as missing and read as 0.
local TRUNCATED = {}

local Reader = {}
Reader.__index = Reader

local function new_reader(tvb, offset, limit, lenient)
    return setmetatable({ tvb = tvb, pos = offset, limit = limit, lenient = lenient }, Reader)
end

function Reader:left() return self.limit - self.pos end

-- The next n bytes, or nil once the payload has run short in a lenient reader.
function Reader:take(n)
    if self.missing or self:left() < n then
        if not self.lenient then error(TRUNCATED) end
        self.missing = true
        return nil
    end
    local range = self.tvb(self.pos, n)
    self.pos = self.pos + n
    return range
end

-- A field the payload does not hold, shown at the payload's end.
function Reader:add_missing(tree, f, zero)
    local item = tree:add(f, self.tvb(self.limit, 0), zero)
    item:set_text((labels[f] or "Field") .. ": missing, read as 0")
    item:set_generated()
    item:add_proto_expert_info(ef_missing)
    return item
end

function Reader:num(tree, f, n)
    local range = self:take(n)
    if not range then
        local zero = 0
        if n == 8 then zero = UInt64(0) end
        return 0, self:add_missing(tree, f, zero)
    end
    local value
    if n == 8 then value = range:le_uint64() else value = range:le_uint() end
    local item = tree:add_le(f, range)
    return value, item
end

function Reader:u8(tree, f) return self:num(tree, f, 1) end
function Reader:u16(tree, f) return self:num(tree, f, 2) end
function Reader:u32(tree, f) return self:num(tree, f, 4) end
function Reader:u64(tree, f) return self:num(tree, f, 8) end

-- u16 byte count and the bytes.
function Reader:string(tree, f)
    local start = self.pos
    local len_range = self:take(2)
    if not len_range then
        self:add_missing(tree, f, "")
        return ""
    end
    local n = len_range:le_uint()
    local text = ""
    if n > 0 then
        local bytes = self:take(n)
        if not bytes then
            self:add_missing(tree, f, "")
            return ""
        end
        text = bytes:raw()
    end
    local shown = text:gsub("%c", function(c) return string.format("\\x%02x", c:byte()) end)
    tree:add(f, self.tvb(start, 2 + n), shown)
    return shown
end

-- u32 byte count and the bytes. A count above `max` is what the server
-- refuses the whole request for; the bytes are still shown.
function Reader:blob(tree, f, max)
    local n, len_item = self:u32(tree, F.blob_len)
    if max and n > max then
        len_item:add_proto_expert_info(ef_too_long, string.format(
            "Value of %d bytes, above %d: the server refuses the request", n, max))
    end
    if n > 0 then
        local bytes = self:take(n)
        if bytes then tree:add(f, bytes) end
    end
    return n
end

local function vaddr_text(v)
    return string.format("10.77.%d.%d", math.floor(v / 256), v % 256)
end

function Reader:vaddr(tree, f)
    local v, item = self:u16(tree, f)
    item:append_text(" (" .. vaddr_text(v) .. ")")
    return v
end

-- ------------------------------------------------------------ records

local function check_count(tree, item, n, max)
    if n > max then
        item:add_proto_expert_info(ef_bad_count)
        error(TRUNCATED)
    end
end

-- A list: u16 count (at most 8), then the entries; `entry` reads one into
-- its subtree and returns the text that names it.
function Reader:list(tree, label, entry)
    local start = self.pos
    local sub = tree:add(ms, self.tvb(start, math.min(2, self:left())), label)
    local n, item = self:u16(sub, F.list_count)
    check_count(sub, item, n, 8)
    for i = 1, n do
        local node = sub:add(ms, self.tvb(self.pos, math.min(6, self:left())), "Entry " .. i)
        node:set_text(string.format("Entry %d: %s", i, entry(node)))
    end
    sub:set_len(self.pos - start)
    sub:append_text(string.format(" (%d)", n))
end

function Reader:bin_list(tree, label)
    self:list(tree, label, function(node)
        local key = self:u16(node, F.attr_key)
        local len = self:blob(node, F.attr_bytes, ATTR_VALUE_MAX)
        return string.format("key %d, %d bytes", key, len)
    end)
end

function Reader:int_list(tree, label)
    self:list(tree, label, function(node)
        local key = self:u16(node, F.attr_key)
        local value = self:u32(node, F.attr_int)
        return string.format("key %d = %d", key, value)
    end)
end

function Reader:member(tree, label)
    local start = self.pos
    local sub = tree:add(ms, self.tvb(start, math.min(36, self:left())), label or "Member")
    local id = self:u16(sub, F.member_id)
    local vaddr = self:vaddr(sub, F.virtual_address)
    self:u16(sub, F.game_port)
    self:u8(sub, F.team)
    self:u8(sub, F.member_marker)
    local flags_range = self.tvb(self.pos, math.min(4, self:left()))
    local _, flags_item = self:u32(sub, F.member_flags)
    flags_item:add_le(F.member_owner, flags_range)
    self:u32(sub, F.player_kind)
    self:u32(sub, F.latency)
    self:u64(sub, F.player_key)
    self:u64(sub, F.join_time)
    local name = self:string(sub, F.name)
    self:bin_list(sub, "Member attributes")
    sub:set_len(self.pos - start)
    sub:append_text(string.format(": %d \"%s\" %s", id, name, vaddr_text(vaddr)))
end

function Reader:room_flags(tree, f)
    local range = self.tvb(self.pos, math.min(4, self:left()))
    local value, item = self:u32(tree, f)
    item:add_le(F.flag_handover, range)
    item:add_le(F.flag_closed, range)
    item:add_le(F.flag_full, range)
    return value
end

function Reader:room(tree, label)
    local start = self.pos
    local sub = tree:add(ms, self.tvb(start, math.min(63, self:left())), label or "Room")
    self:u16(sub, F.room_marker)
    self:u16(sub, F.owner_id)
    self:u16(sub, F.self_id)
    self:u32(sub, F.world)
    self:u32(sub, F.slots)
    self:room_flags(sub, F.flags)
    self:u64(sub, F.creator_value)
    local id = self:u64(sub, F.room_id)
    self:u64(sub, F.room_value)
    self:u64(sub, F.member_mask)
    self:u64(sub, F.password)
    self:u8(sub, F.has_password)
    self:u8(sub, F.param1)
    self:u8(sub, F.param2)
    self:u16(sub, F.param3)
    self:bin_list(sub, "Room attributes")
    self:bin_list(sub, "Extra attributes")
    self:bin_list(sub, "Search attributes")
    self:int_list(sub, "Search numbers")
    local n, item = self:u16(sub, F.member_count)
    check_count(sub, item, n, 16)
    for i = 1, n do self:member(sub, "Member " .. i) end
    sub:set_len(self.pos - start)
    sub:append_text(string.format(": %s, %d members", tostring(id), n))
    return id
end

function Reader:search(tree)
    local start = self.pos
    local sub = tree:add(ms, self.tvb(start, math.min(20, self:left())), "Search query")
    self:u32(sub, F.world)
    self:u32(sub, F.start)
    self:u32(sub, F.max_results)
    self:u32(sub, F.flags_mask)
    self:u32(sub, F.flags_value)
    local n, item = self:u16(sub, F.list_count)
    check_count(sub, item, n, 8)
    for i = 1, n do
        local filter = sub:add(ms, self.tvb(self.pos, math.min(7, self:left())), "Number filter " .. i)
        local op = self:u8(filter, F.filter_op)
        local key = self:u16(filter, F.attr_key)
        local value = self:u32(filter, F.attr_int)
        filter:append_text(string.format(": key %d %s %d", key, search_int_ops[op] or "(always)", value))
    end
    local m, item2 = self:u16(sub, F.list_count)
    check_count(sub, item2, m, 8)
    for i = 1, m do
        local filter = sub:add(ms, self.tvb(self.pos, math.min(7, self:left())), "Byte-string filter " .. i)
        local op = self:u8(filter, F.filter_op)
        local key = self:u16(filter, F.attr_key)
        self:blob(filter, F.attr_bytes, ATTR_VALUE_MAX)
        filter:append_text(string.format(": key %d %s", key, op == 2 and "unequal" or "equal"))
    end
    sub:set_len(self.pos - start)
end

-- ------------------------------------------------------------ payloads by type

local payload = {}

payload[1] = function(r, t) -- hello
    r:u32(t, F.protocol_version)
    r:u64(t, F.player_key)
    local name = r:string(t, F.name)
    r:u32(t, F.player_kind)
    r:vaddr(t, F.requested_address)
    r:u16(t, F.game_port)
    return "\"" .. name .. "\""
end

payload[2] = function(r, t) -- hello_reply
    r:u32(t, F.protocol_version)
    local v = r:vaddr(t, F.virtual_address)
    r:u64(t, F.relay_token)
    r:u16(t, F.server_port)
    r:u16(t, F.fixed16)
    r:u32(t, F.fixed32)
    r:string(t, F.server_name)
    return vaddr_text(v)
end

payload[4] = function(r, t) -- error
    local code = r:u32(t, F.error_code)
    local text = r:string(t, F.error_text)
    return string.format("0x%08X \"%s\"", code, text)
end

payload[5] = function() end

payload[6] = function(r, t) -- world_summary
    local n = r:u32(t, F.count)
    for i = 1, math.min(n, 64) do
        local sub = t:add(ms, r.tvb(r.pos, math.min(12, r:left())), "World")
        local w = r:u32(sub, F.world)
        local rooms = r:u32(sub, F.world_rooms)
        local members = r:u32(sub, F.world_members)
        sub:set_text(string.format("World %d: %d rooms, %d members", w, rooms, members))
    end
end

payload[7] = function(r, t) -- create_room
    r:u32(t, F.world)
    r:u32(t, F.slots)
    r:room_flags(t, F.flags)
    r:u64(t, F.creator_value)
    r:u8(t, F.has_password)
    r:u64(t, F.password)
    r:u64(t, F.room_value)
    r:u8(t, F.param1)
    r:u8(t, F.param2)
    r:u16(t, F.param3)
    r:bin_list(t, "Room attributes")
    r:bin_list(t, "Extra attributes")
    r:bin_list(t, "Search attributes")
    r:int_list(t, "Search numbers")
    r:bin_list(t, "Member attributes")
end

payload[8] = function(r, t) -- join_room
    local id = r:u64(t, F.room_id)
    r:u8(t, F.password_given)
    r:u64(t, F.password)
    r:bin_list(t, "Member attributes")
    return "room " .. tostring(id)
end

payload[9] = function(r, t) return "room " .. tostring(r:room(t)) end -- room_reply

local function room_id_only(r, t)
    return "room " .. tostring(r:u64(t, F.room_id))
end

payload[10] = room_id_only
payload[11] = function(r, t) r:search(t) end

payload[12] = function(r, t) -- room_list
    r:u32(t, F.start)
    local total = r:u32(t, F.total)
    local n = r:u32(t, F.count)
    for i = 1, math.min(n, 256) do r:room(t, "Room " .. i) end
    return string.format("%d of %d", n, total)
end

payload[13] = function(r, t) -- get_rooms; ids past the 16th are not looked at
    local n = r:u16(t, F.list_count)
    for _ = 1, math.min(n, GET_ROOMS_MAX_IDS) do r:u64(t, F.room_id) end
end

payload[14] = room_id_only

local function room_and_member(r, t)
    local id = r:u64(t, F.room_id)
    local member = r:u16(t, F.member_id)
    return string.format("room %s member %d", tostring(id), member)
end

payload[15] = room_and_member
payload[16] = function(r, t) r:member(t) end

payload[17] = function(r, t) -- update_room
    local id = r:u64(t, F.room_id)
    r:u32(t, F.flag_mask)
    r:u32(t, F.flag_values)
    r:bin_list(t, "Room attributes")
    r:u8(t, F.value_present)
    r:u64(t, F.room_value)
    return "room " .. tostring(id)
end

payload[18] = function(r, t) -- update_room_search
    local id = r:u64(t, F.room_id)
    r:int_list(t, "Search numbers")
    r:bin_list(t, "Search attributes")
    r:bin_list(t, "Extra attributes")
    return "room " .. tostring(id)
end

payload[19] = function(r, t) -- update_member
    local s = room_and_member(r, t)
    r:u8(t, F.team)
    r:bin_list(t, "Member attributes")
    return s
end

payload[20] = function(r, t) -- set_room_params
    local s = room_id_only(r, t)
    r:u8(t, F.param1)
    r:u8(t, F.param2)
    r:u16(t, F.param3)
    return s
end

payload[21] = room_and_member

payload[22] = function(r, t) -- send_room_data
    local s = room_id_only(r, t)
    r:u8(t, F.mode)
    r:u8(t, F.tag)
    local n = r:u16(t, F.list_count)
    for _ = 1, n do r:u16(t, F.target) end
    local len = r:blob(t, F.data, ROOM_DATA_MAX)
    return string.format("%s, %d bytes", s, len)
end

payload[23] = function(r, t) -- latency_update
    r:u64(t, F.ignored64)
    r:u32(t, F.latency)
end

payload[24] = function(r, t) r:u32(t, F.latency) end
payload[25] = function(r, t) r:bin_list(t, "Player attributes") end
payload[28] = function(r, t) r:u16(t, F.game_port) end

local function member_event(r, t, value_field)
    local s = room_id_only(r, t)
    r:member(t)
    r:u8(t, value_field)
    r:blob(t, F.data)
    return s
end

payload[256] = function(r, t) return member_event(r, t, F.value) end
payload[257] = function(r, t) return member_event(r, t, F.reason) end

payload[258] = function(r, t) -- removed_from_room
    local s = room_id_only(r, t)
    r:u8(t, F.reason)
    r:blob(t, F.data)
    return s
end

payload[259] = function(r, t) -- room_destroyed
    local s = room_id_only(r, t)
    r:u8(t, F.value)
    r:blob(t, F.data)
    return s
end

payload[260] = function(r, t) -- owner_changed
    local s = room_id_only(r, t)
    local old = r:u16(t, F.previous_owner)
    local new = r:u16(t, F.new_owner)
    r:u8(t, F.value)
    r:u8(t, F.has_password)
    r:u64(t, F.password)
    r:blob(t, F.data)
    return string.format("%s, %d -> %d", s, old, new)
end

payload[261] = function(r, t) -- room_updated
    local s = room_id_only(r, t)
    r:u32(t, F.previous_flags)
    r:room(t)
    return s
end

payload[262] = function(r, t) -- member_updated
    local s = room_id_only(r, t)
    r:member(t)
    return s
end

payload[263] = function(r, t) -- room_data
    local s = room_id_only(r, t)
    r:u16(t, F.from_member_id)
    r:u8(t, F.mode)
    r:u8(t, F.tag)
    local len = r:blob(t, F.data)
    return string.format("%s, %d bytes", s, len)
end

payload[264] = function(r, t) -- signaling
    local s = room_id_only(r, t)
    local id = r:u16(t, F.member_id)
    r:u8(t, F.value)
    local v = r:vaddr(t, F.virtual_address)
    r:u16(t, F.game_port)
    r:u32(t, F.combined_latency)
    return string.format("%s member %d at %s", s, id, vaddr_text(v))
end

-- Decodes one payload; returns a short summary for the Info column or nil.
local function dissect_payload(msg_type, tvb, offset, limit, tree)
    local decode = payload[msg_type]
    if not decode then
        if limit > offset then tree:add(F.trailing, tvb(offset, limit - offset)) end
        return nil
    end
    local r = new_reader(tvb, offset, limit, READS_MISSING_AS_ZERO[msg_type])
    local ok, result = pcall(decode, r, tree)
    if not ok then
        if result ~= TRUNCATED then error(result, 0) end
        tree:add_proto_expert_info(ef_truncated)
        return nil
    end
    if r:left() > 0 then tree:add(F.trailing, tvb(r.pos, r:left())) end
    return result
end

-- ------------------------------------------------------------ TCP frames

local function frame_length(tvb, pinfo, offset)
    local payload_len = tvb(offset, 4):le_uint()
    if payload_len > MAX_PAYLOAD then
        -- The server drops such a connection; show the rest of the segment as is.
        return tvb:len() - offset
    end
    return HEADER_SIZE + payload_len
end

local function dissect_frame(tvb, pinfo, tree)
    local payload_len = tvb(0, 4):le_uint()
    local msg_type = tvb(4, 2):le_uint()
    local request_id = tvb(8, 4):le_uint()
    local name = msg_names[msg_type] or ("type " .. msg_type)

    local sub = tree:add(ms, tvb(), "matchserver " .. name)
    local len_item = sub:add_le(F.length, tvb(0, 4))
    sub:add_le(F.type, tvb(4, 2))
    sub:add_le(F.reserved, tvb(6, 2))
    sub:add_le(F.request_id, tvb(8, 4))

    local summary
    if payload_len > MAX_PAYLOAD then
        len_item:add_proto_expert_info(ef_oversized)
    else
        summary = dissect_payload(msg_type, tvb, HEADER_SIZE, HEADER_SIZE + payload_len, sub)
    end

    local info = name
    if msg_type < 256 then info = string.format("%s rid=%d", name, request_id) end
    if summary then info = info .. " " .. summary end
    sub:set_text("matchserver " .. info)

    pinfo.cols.protocol = "matchserver"
    local previous = tostring(pinfo.cols.info)
    if pinfo.private.ms_seen == tostring(pinfo.number) then
        pinfo.cols.info = previous .. "; " .. info
    else
        pinfo.private.ms_seen = tostring(pinfo.number)
        pinfo.cols.info = info
    end
    return tvb:len()
end

function ms.dissector(tvb, pinfo, tree)
    dissect_tcp_pdus(tvb, tree, HEADER_SIZE, frame_length, dissect_frame, true)
    return tvb:len()
end

-- ------------------------------------------------------------ UDP datagrams

function relay.dissector(tvb, pinfo, tree)
    if tvb:len() < 16 then return 0 end
    pinfo.cols.protocol = "msrelay"
    local sub = tree:add(relay, tvb(), "matchserver relay")
    local magic = tvb(0, 2):le_uint()
    local magic_item = sub:add_le(R.magic, tvb(0, 2))
    local src = tvb(2, 2):le_uint()
    local dst = tvb(4, 2):le_uint()
    sub:add_le(R.src, tvb(2, 2)):append_text(" (" .. vaddr_text(src) .. ")")
    sub:add_le(R.dst, tvb(4, 2)):append_text(" (" .. vaddr_text(dst) .. ")")
    sub:add_le(R.aux1, tvb(6, 2))
    sub:add_le(R.aux2, tvb(8, 4))
    sub:add_le(R.aux3, tvb(12, 2))
    local kind = tvb(14, 1):uint()
    sub:add(R.kind, tvb(14, 1))
    local version = tvb(15, 1):uint()
    sub:add(R.version, tvb(15, 1))
    if magic ~= 0x5256 or version ~= 1 then magic_item:add_proto_expert_info(ef_bad_magic) end

    local info
    if kind == 1 then
        info = "register " .. vaddr_text(src)
        if tvb:len() >= 26 then
            sub:add_le(R.token, tvb(16, 8))
            sub:add_le(R.game_port, tvb(24, 2))
        end
        if tvb:len() >= 30 then sub:add_le(R.latency, tvb(26, 4)) end
    else
        info = string.format("%s %s -> %s, %d bytes", relay_kinds[kind] or ("kind " .. kind),
                             vaddr_text(src), vaddr_text(dst), tvb:len() - 16)
        if tvb:len() > 16 then sub:add(R.payload, tvb(16)) end
    end
    pinfo.cols.info = info
    return tvb:len()
end

-- ------------------------------------------------------------ registration

local registered_port = nil

local function register_port(port)
    local tcp = DissectorTable.get("tcp.port")
    local udp = DissectorTable.get("udp.port")
    if registered_port then
        tcp:remove(registered_port, ms)
        udp:remove(registered_port, relay)
    end
    tcp:add(port, ms)
    udp:add(port, relay)
    registered_port = port
end

function ms.prefs_changed()
    if ms.prefs.port ~= registered_port then register_port(ms.prefs.port) end
end

register_port(ms.prefs.port)
