-- SPDX-License-Identifier: Apache-2.0
-- protochan.lua: Wireshark dissector for pchan's captures (pchan monitor, diag, bm,
-- decode and proxy --pcap): link type DLT_USER0, one record per Diag or BM frame.
--
-- A record is a 16-byte pseudo-header (multi-byte fields big-endian) and the frame's
-- bytes as they came over the link:
--   0 version (1), 1 header length (16), 2 direction (0 from the device, 1 to it),
--   3 protocol (1 Diag, 2 BM), 4 status (0 good, 1 bad length, 2 bad check value,
--   3 malformed), 5 flags (bit 0 big-endian device, bit 1 byte order not known yet,
--   bit 2 BM CRC-16 rather than the checksum), 6 reserved (2 bytes), 8 offset of the
--   record's first byte in its direction's byte stream (8 bytes).
-- A proxy's records have a 20-byte pseudo-header: 16 the client the frame was to or from
-- (4 bytes): 0 none, 0xFFFFFFFF every client, else the client's number in the proxy's log.
-- The status is pchan's: what the library's codec made of the frame. The dissector
-- reads the frame itself as well and says whether its length field and check value fit.
-- The flags among the fields (pchan.bad, pchan.bm.crc_bad, ...) are present only when
-- they hold, so that a filter of the name alone picks exactly those frames.
--
-- Install: copy this file into Wireshark's personal Lua plugins folder (Help > About
-- Wireshark > Folders), or load it for one run: tshark -X lua_script:protochan.lua.

local pchan = Proto("pchan", "ProtocolChannel Diag/BM frame")

local FLAG, ESCAPE = 0x7E, 0x7D

local directions = { [0] = "from device", [1] = "to device" }
local protocols = { [1] = "Diag", [2] = "BM" }
local statuses = { [0] = "good", [1] = "bad length", [2] = "bad check value", [3] = "malformed" }
local CLIENT_NONE, CLIENT_EVERY = 0, 0xFFFFFFFF
local clients = { [CLIENT_NONE] = "no client", [CLIENT_EVERY] = "every client" }

local f = {
    version = ProtoField.uint8("pchan.version", "Pseudo-header version"),
    header_length = ProtoField.uint8("pchan.header_length", "Pseudo-header length"),
    direction = ProtoField.uint8("pchan.direction", "Direction", base.DEC, directions),
    protocol = ProtoField.uint8("pchan.protocol", "Protocol", base.DEC, protocols),
    status = ProtoField.uint8("pchan.status", "Status", base.DEC, statuses),
    bad = ProtoField.bool("pchan.bad", "Refused by the codec"),
    flags = ProtoField.uint8("pchan.flags", "Flags", base.HEX),
    big_endian = ProtoField.bool("pchan.flags.big_endian", "Big-endian device", 8, nil, 0x01),
    order_unknown = ProtoField.bool("pchan.flags.order_unknown", "Byte order not known yet", 8,
        nil, 0x02),
    crc = ProtoField.bool("pchan.flags.crc", "BM check value is the CRC-16", 8, nil, 0x04),
    order = ProtoField.string("pchan.order", "Header byte order"),
    offset = ProtoField.uint64("pchan.offset", "Stream offset"),
    client = ProtoField.uint32("pchan.client", "Client (proxy)", base.DEC, clients),
    leading = ProtoField.bytes("pchan.leading", "Bytes before the frame"),
    no_tail = ProtoField.bool("pchan.no_tail", "No closing flag"),

    diag_sn = ProtoField.uint32("pchan.diag.sn", "Sequence number", base.DEC_HEX),
    diag_length = ProtoField.uint16("pchan.diag.length", "Length"),
    diag_length_bad = ProtoField.bool("pchan.diag.length_bad",
        "Length field does not count the package's bytes"),
    diag_type = ProtoField.uint8("pchan.diag.type", "Type", base.HEX),
    diag_subtype = ProtoField.uint8("pchan.diag.subtype", "Subtype", base.HEX),
    diag_payload = ProtoField.bytes("pchan.diag.payload", "Payload"),

    bm_type = ProtoField.uint16("pchan.bm.type", "Type", base.HEX),
    bm_marked = ProtoField.bool("pchan.bm.marked", "Marked package (never an answer)"),
    bm_length = ProtoField.uint16("pchan.bm.length", "Length (payload with its pad byte)"),
    bm_length_bad = ProtoField.bool("pchan.bm.length_bad",
        "Length field does not count the frame's bytes"),
    bm_payload = ProtoField.bytes("pchan.bm.payload", "Payload"),
    bm_crc = ProtoField.uint16("pchan.bm.crc", "Check value", base.HEX),
    bm_crc_expected = ProtoField.uint16("pchan.bm.crc_expected", "Check value expected", base.HEX),
    bm_crc_bad = ProtoField.bool("pchan.bm.crc_bad", "Check value is wrong"),
}
pchan.fields = {}
for _, field in pairs(f) do
    table.insert(pchan.fields, field)
end

local e_refused = ProtoExpert.new("pchan.refused", "The codec refused this frame",
    expert.group.MALFORMED, expert.severity.WARN)
local e_length = ProtoExpert.new("pchan.length_bad.expert", "Length field does not fit",
    expert.group.MALFORMED, expert.severity.WARN)
local e_check = ProtoExpert.new("pchan.bm.crc_bad.expert", "Wrong check value",
    expert.group.CHECKSUM, expert.severity.WARN)
local e_short = ProtoExpert.new("pchan.short", "Too short for its header",
    expert.group.MALFORMED, expert.severity.WARN)
pchan.experts = { e_refused, e_length, e_check, e_short }

-- CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
local function crc16_xmodem(bytes, first, last)
    local crc = 0
    for i = first, last do
        crc = bit.bxor(crc, bit.lshift(bytes:get_index(i), 8))
        for _ = 1, 8 do
            if bit.band(crc, 0x8000) ~= 0 then
                crc = bit.band(bit.bxor(bit.lshift(crc, 1), 0x1021), 0xFFFF)
            else
                crc = bit.band(bit.lshift(crc, 1), 0xFFFF)
            end
        end
    end
    return crc
end

-- RFC 1071 over 16-bit words in the device's order; an odd last byte is the low byte.
local function checksum_rfc1071(bytes, first, last, big_endian)
    local sum, i = 0, first
    while i + 1 <= last do
        local a, b = bytes:get_index(i), bytes:get_index(i + 1)
        sum = sum + (big_endian and (a * 256 + b) or (b * 256 + a))
        i = i + 2
    end
    if i == last then
        sum = sum + bytes:get_index(i)
    end
    sum = bit.band(sum, 0xFFFF) + bit.rshift(sum, 16)
    sum = bit.band(sum, 0xFFFF) + bit.rshift(sum, 16)
    return bit.band(bit.bnot(sum), 0xFFFF)
end

-- The frame's content, unescaped: the bytes after the last flag before the closing one.
local function unescape(bytes, first, last)
    local hex, i = {}, first
    while i <= last do
        local b = bytes:get_index(i)
        if b == ESCAPE then
            if i == last then
                break -- an escape with nothing after it
            end
            i = i + 1
            b = bit.bxor(bytes:get_index(i), 0x20)
        end
        hex[#hex + 1] = string.format("%02x", b)
        i = i + 1
    end
    return ByteArray.new(table.concat(hex))
end

-- add or add_le, by the byte order the pseudo-header names.
local function add_ordered(tree, field, range, big_endian)
    if big_endian then
        return tree:add(field, range)
    end
    return tree:add_le(field, range)
end

-- A field's value in that byte order.
local function ordered(range, big_endian)
    return big_endian and range:uint() or range:le_uint()
end

local function dissect_diag(ctvb, tree, big_endian)
    local size = ctvb:len()
    if size < 8 then
        tree:add_proto_expert_info(e_short)
        return "Diag, " .. size .. " bytes (no header)"
    end
    local sn, length = ordered(ctvb(0, 4), big_endian), ordered(ctvb(4, 2), big_endian)
    local typ, subtype = ctvb(6, 1):uint(), ctvb(7, 1):uint()
    add_ordered(tree, f.diag_sn, ctvb(0, 4), big_endian)
    local length_item = add_ordered(tree, f.diag_length, ctvb(4, 2), big_endian)
    if length ~= size then
        tree:add(f.diag_length_bad, true):set_generated()
        length_item:add_proto_expert_info(e_length,
            "Length field " .. length .. ", the package has " .. size .. " bytes")
    end
    tree:add(f.diag_type, ctvb(6, 1))
    tree:add(f.diag_subtype, ctvb(7, 1))
    if size > 8 then
        tree:add(f.diag_payload, ctvb(8))
    end
    return string.format("sn=%u type=0x%02X subtype=0x%02X len=%u", sn, typ, subtype, length)
end

local function dissect_bm(ctvb, bytes, tree, big_endian, crc_mode)
    local size = ctvb:len()
    if size < 6 then
        tree:add_proto_expert_info(e_short)
        return "BM, " .. size .. " bytes (no header and check value)"
    end
    local typ, length = ordered(ctvb(0, 2), big_endian), ordered(ctvb(2, 2), big_endian)
    add_ordered(tree, f.bm_type, ctvb(0, 2), big_endian)
    if typ == 0x00FF then
        tree:add(f.bm_marked, true):set_generated()
    end
    local length_item = add_ordered(tree, f.bm_length, ctvb(2, 2), big_endian)
    if length ~= size - 6 then
        tree:add(f.bm_length_bad, true):set_generated()
        length_item:add_proto_expert_info(e_length,
            "Length field " .. length .. ", the frame carries " .. (size - 6) .. " payload bytes")
    end
    if size > 6 then
        tree:add(f.bm_payload, ctvb(4, size - 6))
    end
    -- The CRC is written big-endian, the checksum in the device's order.
    local carried, expected, item
    if crc_mode then
        carried = ctvb(size - 2, 2):uint()
        expected = crc16_xmodem(bytes, 0, size - 3)
        item = tree:add(f.bm_crc, ctvb(size - 2, 2))
        item:append_text(" (CRC-16/XMODEM)")
    else
        carried = ordered(ctvb(size - 2, 2), big_endian)
        expected = checksum_rfc1071(bytes, 0, size - 3, big_endian)
        item = add_ordered(tree, f.bm_crc, ctvb(size - 2, 2), big_endian)
        item:append_text(" (RFC 1071 checksum)")
    end
    tree:add(f.bm_crc_expected, expected):set_generated()
    if carried == expected then
        item:append_text(" [correct]")
    else
        item:append_text(" [wrong]")
        tree:add(f.bm_crc_bad, true):set_generated()
        item:add_proto_expert_info(e_check, string.format("Wrong check value 0x%04X, 0x%04X "
            .. "expected", carried, expected))
    end
    local info = string.format("type=0x%04X len=%u", typ, length)
    if typ == 0x00FF then
        info = info .. " (marked)"
    end
    return info
end

function pchan.dissector(tvb, pinfo, root)
    local total = tvb:len()
    if total < 16 then
        return 0
    end
    local version, header_length = tvb(0, 1):uint(), tvb(1, 1):uint()
    if version ~= 1 or header_length < 16 or header_length > total then
        return 0
    end
    local direction, protocol = tvb(2, 1):uint(), tvb(3, 1):uint()
    local status, flags = tvb(4, 1):uint(), tvb(5, 1):uint()
    local big_endian = bit.band(flags, 0x01) ~= 0 and bit.band(flags, 0x02) == 0
    local crc_mode = bit.band(flags, 0x04) ~= 0

    local tree = root:add(pchan, tvb(), "ProtocolChannel " .. (protocols[protocol] or "?") ..
        " frame, " .. (directions[direction] or "?") .. ", " .. (statuses[status] or "?"))
    local header = tree:add(pchan, tvb(0, header_length), "Pseudo-header")
    header:add(f.version, tvb(0, 1))
    header:add(f.header_length, tvb(1, 1))
    header:add(f.direction, tvb(2, 1))
    header:add(f.protocol, tvb(3, 1))
    local status_item = header:add(f.status, tvb(4, 1))
    local flags_item = header:add(f.flags, tvb(5, 1))
    flags_item:add(f.big_endian, tvb(5, 1))
    flags_item:add(f.order_unknown, tvb(5, 1))
    flags_item:add(f.crc, tvb(5, 1))
    header:add(f.offset, tvb(8, 8))
    local client
    if header_length >= 20 then
        client = tvb(16, 4):uint()
        header:add(f.client, tvb(16, 4))
    end
    if status ~= 0 then
        tree:add(f.bad, true):set_generated()
        status_item:add_proto_expert_info(e_refused)
    end
    tree:add(f.order, bit.band(flags, 0x02) ~= 0 and "not known yet (read little-endian)"
        or (big_endian and "big-endian" or "little-endian")):set_generated()

    pinfo.cols.protocol = protocols[protocol] or "pchan"
    -- Through a proxy the host side is the client the frame was for.
    local host = "host"
    if client ~= nil then
        host = clients[client] or ("client " .. client)
    end
    if direction == 1 then
        pinfo.cols.src, pinfo.cols.dst = host, "device"
    else
        pinfo.cols.src, pinfo.cols.dst = "device", host
    end

    -- The frame within the record: the content lies after the last flag before the
    -- closing one; whatever comes before (bytes between frames, the opening flag) leads.
    local bytes = tvb(header_length):bytes()
    local last = bytes:len() - 1
    local closed = last >= 0 and bytes:get_index(last) == FLAG
    local content_end = closed and last - 1 or last
    local content_start = 0
    for i = content_end, 0, -1 do
        if bytes:get_index(i) == FLAG then
            content_start = i + 1
            break
        end
    end
    if content_start > 0 then
        tree:add(f.leading, tvb(header_length, content_start))
    end
    if not closed then
        tree:add(f.no_tail, true):set_generated()
    end

    local info
    local content = unescape(bytes, content_start, content_end)
    if content:len() == 0 then
        info = "empty frame"
    else
        local ctvb = content:tvb("Unescaped frame")
        local body = tree:add(pchan, ctvb(), (protocols[protocol] or "?") .. " package, " ..
            ctvb:len() .. " bytes unescaped")
        if protocol == 2 then
            info = dissect_bm(ctvb, content, body, big_endian, crc_mode)
        else
            info = dissect_diag(ctvb, body, big_endian)
        end
    end
    if status ~= 0 then
        info = info .. " [" .. (statuses[status] or "refused") .. "]"
    end
    pinfo.cols.info = info
    return total
end

DissectorTable.get("wtap_encap"):add((wtap_encaps or wtap).USER0, pchan)
