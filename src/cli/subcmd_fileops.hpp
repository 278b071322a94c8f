#pragma once
// The remote file and directory subcommands (fileops_*): delete, read, write
// and list files on the device, copy whole directory trees both ways.
#include <string>
#include <vector>

namespace qzbp {

class Subcmd;

void _subcmd_fileops_delete(Subcmd& s);
void _subcmd_fileops_delete_dir(Subcmd& s);
void _subcmd_fileops_read(Subcmd& s);
void _subcmd_fileops_read_dir(Subcmd& s);
void _subcmd_fileops_readdirs(Subcmd& s);
void _subcmd_fileops_write(Subcmd& s);
void _subcmd_fileops_write_dir(Subcmd& s);

// One listing entry as written by fileops_readdirs: its fields in single
// quotes, separated by ", ", in square brackets: ['f', '10', 'a.txt'].
// Backslashes and quotes inside a field are escaped with a backslash, control
// characters as \n, \u001b, bytes that are not UTF-8 as \xNN.
std::string listing_entry_text(const std::vector<std::string>& fields);

}  // namespace qzbp
