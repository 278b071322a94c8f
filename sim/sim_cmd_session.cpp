// Login and session: AUTH (login, logout, password change, query,
// keep-alive), EXIT from frame mode, RESTART and factory RECOVER.
#include "frame_log.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/payloads.hpp"
#include "sim_commands.hpp"
#include "toolkit/rbuffer.hpp"

namespace qzbp::sim {

namespace {

void set_expiry(SimRequest& r, std::uint32_t keep_s) {
    // The factor is a double, so long periods do not wrap in 32 bits: 5000000 s gives 5000000000
    // ms.
    r.st.login_keep_ms = keep_s * 1000.0;
    // An expiry of 0 means the login never runs out, which is how cmd_auth reads it; old servers
    // always get it.
    r.st.login_expire = r.old_server() ? 0 : r.now() + r.st.login_keep_ms;
}

}  // namespace

// Gives the offset in the command payload where secret bytes begin, or NO_SECRET when the frame
// has none to hide. It must follow the field order that cmd_auth reads: if a field is added before
// the password there, the offsets here have to move too.
std::size_t sim_secret_offset(ByteView frame, bool old_server) {
    const auto head = qz_header_decode(frame);
    if (!head || !head->has_kind_header || !head->is_cmd() || !head->isset) return FrameLog::NO_SECRET;
    // Key segments: total, offset and length stay readable, the key bytes do not.
    if (!head->isresp && (head->id == qz_cmd_id("FIRMWARE_KEY") || head->id == qz_cmd_id("CHIP_KEY"))) return 12;
    if (head->id != qz_cmd_id("AUTH")) return FrameLog::NO_SECRET;
    RBuffer in(qz_cmd_payload_view(frame));
    const auto code = in.read_uint32();
    // The other AUTH codes carry no password, so their frames can be logged whole.
    if (!code || (*code != AUTH_LOGIN && *code != AUTH_CHANGE_PASSWORD)) return FrameLog::NO_SECRET;
    // Code, then (from 1.1.0) the keep-alive or a zero, then the password.
    return old_server ? 4 : 8;
}

void cmd_exit(SimRequest& r) {
    if (!r.payload.empty()) return r.answer(QZBP_STATUS_INVAL);
    r.answer(QZBP_STATUS_OK);
    // Cleared only after the answer, which is thus still sent in frame mode.
    if (r.old_server()) r.st.frame_mode = false;
}

// The device has a single login, held as the peer's key in login_peer; empty means nobody is
// logged in. Expiry is not timed in the background here but worked out on each AUTH request.
void cmd_auth(SimRequest& r) {
    RBuffer in(r.payload);
    const auto code = in.read_uint32();
    if (!code) return r.answer(QZBP_STATUS_INVAL);
    auto& st = r.st;
    const bool old = r.old_server();
    const bool mine = st.login_peer == r.login_key();
    const bool expired = !st.login_peer.empty() && st.login_expire != 0 && r.now() > st.login_expire;
    // Another client's lapsed login is dropped, so that it cannot block a new one with
    // AUTH_EXISTS. The caller's own is kept, so that the caller is told AUTH_EXPIRED rather than
    // NO_AUTH.
    if (expired && !mine) st.login_peer.clear();
    const std::int32_t not_held = mine ? QZBP_STATUS_AUTH_EXPIRED : QZBP_STATUS_NO_AUTH;
    switch (*code) {
        case AUTH_LOGIN: {
            std::uint32_t keep = 0;
            if (!old) {
                const auto k = in.read_uint32();
                if (!k) return r.answer(QZBP_STATUS_INVAL);
                keep = *k;
            }
            const auto pw = in.read_str();
            if (!pw) return r.answer(QZBP_STATUS_INVAL);
            // Checked before the holder, so a wrong password is answered PSW even while another
            // client is logged in.
            if (*pw != st.password) return r.answer(QZBP_STATUS_PSW);
            // The holder may log in again, which starts a fresh keep-alive period.
            if (!st.login_peer.empty() && !mine) return r.answer(QZBP_STATUS_AUTH_EXISTS);
            st.login_peer = std::string(r.login_key());
            set_expiry(r, keep == 0 ? QZBP_DEFAULT_KEEP_ALIVE_S : keep);
            return r.answer(QZBP_STATUS_OK);
        }
        case AUTH_LOGOUT:
            if (!mine) return r.answer(QZBP_STATUS_NO_AUTH);
            st.login_peer.clear();
            // Logging out of a lapsed login still clears it, so a second logout gets NO_AUTH.
            return r.answer(expired ? QZBP_STATUS_AUTH_EXPIRED : QZBP_STATUS_OK);
        case AUTH_CHANGE_PASSWORD: {
            if (!r.holds_login()) return r.answer(not_held);
            // From 1.1.0 a 32-bit word stands before the password; it must be present, but its
            // value is not used.
            if (!old && !in.read_uint32()) return r.answer(QZBP_STATUS_INVAL);
            const auto pw = in.read_str();
            if (!pw || pw->size() > 63) return r.answer(QZBP_STATUS_INVAL);
            st.password = *pw;
            return r.answer(QZBP_STATUS_OK);
        }
        case AUTH_QUERY: return r.answer(r.holds_login() ? QZBP_STATUS_OK : not_held);
        case AUTH_KEEPALIVE: {
            if (old) return r.answer(QZBP_STATUS_NOTSUP);
            const auto k = in.read_uint32();
            if (!k) return r.answer(QZBP_STATUS_INVAL);
            if (!r.holds_login()) return r.answer(not_held);
            // The new period runs from now and replaces what was left: 60 s sent with 50 s
            // remaining gives 60 s, not 110.
            set_expiry(r, *k == 0 ? QZBP_DEFAULT_KEEP_ALIVE_S : *k);
            return r.answer(QZBP_STATUS_OK);
        }
        default: return r.answer(QZBP_STATUS_INVAL);
    }
}

void cmd_restart(SimRequest& r) {
    // A single zero byte stands for no argument; anything else must pass as JSON before the
    // restart goes ahead.
    if (!(r.payload.size() == 1 && r.payload[0] == 0) && !r.json_arg()) return;
    r.answer(QZBP_STATUS_OK);
    ++r.st.restarts;
    // A restart ends every login and open file.
    r.st.login_peer.clear();
    // Covers every session, the caller's included, and switches off their log collectors too.
    for (auto& sess : r.st.sessions) {
        sess->close_file();
        sess->app_log_flags = 0;
    }
}

void cmd_recover(SimRequest& r) {
    RBuffer in(r.payload);
    const auto arg = in.read_int32();
    // The exact argument is required with nothing after it, so a stray or empty request does not
    // wipe the configuration.
    if (!arg || !in.empty() || *arg != RECOVER_ARG) return r.answer(QZBP_STATUS_INVAL);
    r.answer(QZBP_STATUS_OK);
    sim_reset_config(r.st, r.cfg(), r.mode());
    r.st.login_peer.clear();
    r.st.uploads.clear();
}

}  // namespace qzbp::sim
