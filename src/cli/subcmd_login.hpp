#pragma once
// The session subcommands: protocol mode of older servers (enter, exit),
// login state, login, logout and password change.
namespace qzbp {

class Subcmd;

void _subcmd_change_password(Subcmd& s);
void _subcmd_enter(Subcmd& s);
void _subcmd_exit(Subcmd& s);
void _subcmd_is_login(Subcmd& s);
void _subcmd_login(Subcmd& s);
void _subcmd_logout(Subcmd& s);

}  // namespace qzbp
