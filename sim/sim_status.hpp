/*
 * Gives the zero success status and the negative failure statuses names as signed 32-bit
 * compile-time constants. Being inline, each has one definition shared by the sources that include
 * the header. The numbers run in groups with gaps between them, so check a new one against the
 * values here and in RESULT_LIST instead of counting on from its neighbour.
 */
#pragma once
// Device statuses the simulator answers with (values of RESULT_LIST).
#include <cstdint>

namespace qzbp::sim {

inline constexpr std::int32_t ST_OK = 0;
inline constexpr std::int32_t ST_FAILED = -1;
inline constexpr std::int32_t ST_NO_AUTH = -2;
inline constexpr std::int32_t ST_PSW = -3;
inline constexpr std::int32_t ST_WAIT_ACK = -4;
inline constexpr std::int32_t ST_AUTH_EXPIRED = -5;
inline constexpr std::int32_t ST_AUTH_EXISTS = -6;
inline constexpr std::int32_t ST_INVAL = -22;
inline constexpr std::int32_t ST_NOTSUP = -35;
inline constexpr std::int32_t ST_NODIR = -36;
inline constexpr std::int32_t ST_NOREG = -37;
inline constexpr std::int32_t ST_NOT_FOUND = -38;
inline constexpr std::int32_t ST_LONG = -39;
inline constexpr std::int32_t ST_NOMEM = -50;
inline constexpr std::int32_t ST_OFFSET = -60;
inline constexpr std::int32_t ST_CMD_NOT_SET = -70;
inline constexpr std::int32_t ST_CMD_NOT_GET = -71;
inline constexpr std::int32_t ST_PATH_LIMIT = -300;
inline constexpr std::int32_t ST_FILE_NOT_OPEN = -303;
inline constexpr std::int32_t ST_FILE_REOPEN = -304;
inline constexpr std::int32_t ST_DIR_CREATE = -307;
inline constexpr std::int32_t ST_PATH_INVAL = -308;

}  // namespace qzbp::sim
